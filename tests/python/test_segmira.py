"""The Python module: NumPy arrays in and out, settings by keyword, clear errors, docstrings."""
import inspect
import os
import sys

import numpy as np
import pytest

import segmira

sys.path.insert(0, os.path.join(os.environ.get("SEGMIRA_SOURCE_DIR", "."), "examples"))

WIDTH, HEIGHT = 320, 240
FX, FY, CX, CY = 290.0, 292.0, 161.0, 118.0


def room_mm(width=WIDTH, height=HEIGHT, scale=1):
    """A back wall 3 m ahead, the floor 0.8 m below and a wall 1.2 m to the left, in whole mm."""
    v, u = np.mgrid[0:height, 0:width].astype(np.float64)
    rx, ry = (u - CX * scale) / (FX * scale), (v - CY * scale) / (FY * scale)
    z = np.full(u.shape, 3000.0)
    with np.errstate(divide="ignore"):
        z = np.minimum(z, np.where(ry > 0, 800.0 / ry, np.inf))
        z = np.minimum(z, np.where(rx < 0, -1200.0 / rx, np.inf))
    return np.round(z).astype(np.uint16)


def room_detector(**settings):
    return segmira.Detector(width=WIDTH, height=HEIGHT, fx=FX, fy=FY, cx=CX, cy=CY, **settings)


def test_detect_gives_labels_of_the_image_shape_and_the_planes():
    labels, planes = room_detector().detect(room_mm())
    assert labels.shape == (HEIGHT, WIDTH) and labels.dtype == np.uint16
    assert len(planes) >= 3
    for p in planes:
        assert np.count_nonzero(labels == p.index + 1) == p.pixels
    wall = max((p for p in planes if p.has_3d and p.normal[2] < -0.995), key=lambda p: p.pixels)
    assert wall.distance == pytest.approx(3000.0, rel=0.02)
    assert len(wall.centroid) == 3 and wall.rms < 30.0


@pytest.mark.parametrize("layout", ["fortran", "strided", "padded rows"])
def test_other_layouts_give_the_same_result(layout):
    depth = room_mm()
    reference, _ = room_detector().detect(depth)
    if layout == "fortran":
        other = np.asfortranarray(depth)
    elif layout == "strided":
        other = np.repeat(depth, 2, axis=1)[:, ::2]
    else:
        other = np.zeros((HEIGHT, WIDTH + 5), np.uint16)
        other[:, :WIDTH] = depth
        other = other[:, :WIDTH]
    labels, _ = room_detector().detect(other)
    assert np.array_equal(labels, reference)


def test_units_and_halving():
    depth = room_mm()
    reference, planes = room_detector().detect(depth)
    metres, _ = room_detector(unit="metres").detect(depth.astype(np.float32) / 1000.0)
    assert np.count_nonzero(metres) == pytest.approx(np.count_nonzero(reference), rel=0.02)
    doubled = np.kron(depth, np.ones((2, 2), np.uint16))
    half = segmira.Detector(fx=2 * FX, fy=2 * FY, cx=2 * CX, cy=2 * CY, working_size="half")
    labels, half_planes = half.detect(doubled)
    assert half.working_shape == (HEIGHT, WIDTH)
    assert np.array_equal(labels, reference) and len(half_planes) == len(planes)


@pytest.mark.parametrize("depth, message", [
    (np.zeros((HEIGHT, WIDTH), np.float64), "must be uint16"),
    (np.zeros((HEIGHT, WIDTH), np.int16), "must be uint16"),
    (np.zeros((HEIGHT, WIDTH + 1), np.uint16), "shape (240, 320)"),
    (np.zeros((3, HEIGHT, WIDTH), np.uint16), "2-D array"),
])
def test_wrong_arrays_raise_value_error(depth, message):
    with pytest.raises(ValueError, match=message.replace("(", r"\(").replace(")", r"\)")):
        room_detector().detect(depth)


def test_float_detector_refuses_uint16():
    with pytest.raises(ValueError, match="must be float32"):
        room_detector(unit="metres").detect(room_mm())


@pytest.mark.parametrize("settings, error, message", [
    ({"unit": "inches"}, ValueError, "unit must be"),
    ({"working_size": "quarter"}, ValueError, "working_size"),
    ({"config": {"PSD.STRM.uvdTol": "x"}}, ValueError, "needs a whole number"),
    ({"config": {"No.Such.Key": 1}}, ValueError, "unknown key"),
    ({"fx": -5.0}, ValueError, "focal lengths"),
    ({"width": 320}, ValueError, "both width and height"),
    ({"colour": True}, TypeError, "unknown setting"),
])
def test_bad_settings_raise_at_construction(settings, error, message):
    with pytest.raises(error, match=message):
        segmira.Detector(**settings)


def test_size_comes_from_the_first_frame_then_stays():
    detector = segmira.Detector()
    assert detector.working_shape is None
    detector.detect(room_mm())
    assert detector.working_shape == (HEIGHT, WIDTH)
    with pytest.raises(ValueError, match="shape"):
        detector.detect(room_mm(WIDTH // 2, HEIGHT // 2))


def test_process_gives_everything_and_the_mesh_on_request():
    result = room_detector(mesh=True).process(room_mm())
    assert set(result) >= {"labels", "planes", "convex_labels", "convex_segments", "points", "mesh", "times",
                           "warnings"}
    assert result["warnings"] == ""
    mesh = result["mesh"]
    assert mesh["uvd"].shape[1] == 3 and mesh["triangles"].max() < len(mesh["uvd"])
    assert mesh["planar"].max() < len(result["planes"])
    assert result["convex_labels"].max() == result["convex_segments"]
    assert room_detector().process(room_mm())["mesh"] is None


def test_config_keys_apply():
    depth = room_mm()
    # The noise-free room: the fixed tolerance of STRM with "PLANAR" shows the key (the shipped
    # noise-relative one is the least one on it).
    planar = "PSD.Configuration: INTERNAL_FLAGS\nPSD.SegmentationType: STRM\nPSD.SegmentationType: PLANAR\n"
    coarse = room_detector(mesh=True, segmentation=planar, config={"PSD.STRM.uvdTol": 40}).process(depth)
    fine = room_detector(mesh=True, segmentation=planar, config={"PSD.STRM.uvdTol": 1}).process(depth)
    assert len(coarse["mesh"]["triangles"]) < len(fine["mesh"]["triangles"])
    assert "STRM" in segmira.shipped_segmentation()


def test_everything_has_a_docstring():
    assert segmira.__doc__
    for name, item in vars(segmira).items():
        if name.startswith("_") or inspect.ismodule(item):
            continue
        assert item.__doc__, name
        if inspect.isclass(item):
            for member, value in vars(item).items():
                if not member.startswith("__"):
                    assert value.__doc__, name + "." + member


def test_batch_example_writes_one_csv(tmp_path):
    from PIL import Image
    import batch
    for i in range(3):
        Image.fromarray(room_mm()).save(tmp_path / ("%02d.png" % i))
    out = tmp_path / "planes.csv"
    sys.argv = ["batch.py", str(tmp_path), str(out), "--jobs", "2", "--intrinsics", str(FX), str(FY), str(CX), str(CY)]
    assert batch.main() == 0
    rows = out.read_text().splitlines()
    assert rows[0].startswith("file,index,pixels")
    files = {row.split(",")[0] for row in rows[1:]}
    assert files == {"00.png", "01.png", "02.png"}
