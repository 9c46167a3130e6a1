// Python bindings of the library: thin wrappers over segmira::Detector with NumPy arrays in and out.
// Depth arrays are read in place when their rows are contiguous; the arrays returned are new ones,
// so they stay valid after the next frame.
#include "segmira/segmira.h"

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace py = pybind11;

namespace
{
// Side of the image on which settings are checked before the first frame gives the size.
constexpr int kProbeSide = 16;

// The reverse of ParseUnit, used by Run to name the unit in its dtype error. Of the two spellings
// ParseUnit takes for a unit it gives one, so "m" is reported as "metres"; millimetres fall to the
// default case, which gives every path a return value.
const char* UnitName(segmira::DepthUnit unit)
{
    switch (unit)
    {
    case segmira::DepthUnit::Metres: return "metres";
    case segmira::DepthUnit::Disparity: return "disparity";
    default: return "mm";
    }
}

// The match is exact and case-sensitive: "MM" or "" is refused. pybind11 turns py::value_error
// into a Python ValueError, so the caller sees the accepted spellings in the message.
segmira::DepthUnit ParseUnit(const std::string& name)
{
    if (name == "mm" || name == "millimetres")
        return segmira::DepthUnit::Millimetres;
    if (name == "m" || name == "metres")
        return segmira::DepthUnit::Metres;
    if (name == "disparity")
        return segmira::DepthUnit::Disparity;
    throw py::value_error("unit must be \"mm\" (uint16), \"metres\" (float32) or \"disparity\" (uint16), not \"" +
                          name + "\"");
}

// Settings from keyword arguments; unknown names are a TypeError as for any Python function.
segmira::Settings ParseSettings(const py::kwargs& kwargs, bool& bSizeGiven)
{
    // Starts from the library's defaults, so a keyword that is left out keeps the value given in
    // segmira::Settings.
    segmira::Settings s;
    // The size has defaults (640 x 480), so the values alone can't tell whether the caller gave
    // them; these flags record it.
    bool bWidth = false;
    bool bHeight = false;
    // Config entries are appended in the dict's order, and both key and value go through str():
    // {"PSD.STRM.uvdTol": 4} arrives as the text "4", the form Settings::Set takes.
    for (const auto& [pyKey, value] : kwargs)
    {
        const std::string key = py::cast<std::string>(pyKey);
        if (key == "width")
            s.width = py::cast<int>(value), bWidth = true;
        else if (key == "height")
            s.height = py::cast<int>(value), bHeight = true;
        else if (key == "fx")
            s.fx = py::cast<double>(value);
        else if (key == "fy")
            s.fy = py::cast<double>(value);
        else if (key == "cx")
            s.cx = py::cast<double>(value);
        else if (key == "cy")
            s.cy = py::cast<double>(value);
        else if (key == "unit")
            s.unit = ParseUnit(py::cast<std::string>(value));
        else if (key == "units_per_metre")
            s.unitsPerMetre = py::cast<double>(value);
        else if (key == "working_size")
        {
            const std::string size = py::cast<std::string>(value);
            // Checked before the conversion below, which would otherwise take any misspelling for
            // "full".
            if (size != "full" && size != "half")
                throw py::value_error("working_size must be \"full\" or \"half\", not \"" + size + "\"");
            s.workingSize = size == "half" ? segmira::WorkingSize::Half : segmira::WorkingSize::Full;
        }
        else if (key == "segmentation")
            s.segmentation = py::cast<std::string>(value);
        else if (key == "config")
            for (const auto& [configKey, configValue] : py::cast<py::dict>(value))
                s.Set(py::cast<std::string>(py::str(configKey)), py::cast<std::string>(py::str(configValue)));
        else if (key == "mesh")
            s.mesh = py::cast<bool>(value);
        else
            throw py::type_error("Detector() got an unknown setting \"" + key +
                                 "\" (settings: width, height, fx, fy, cx, cy, unit, units_per_metre, "
                                 "working_size, segmentation, config, mesh)");
    }
    // One side alone would be paired with the default of the other: width=320 by itself would mean
    // 320 x 480.
    if (bWidth != bHeight)
        throw py::value_error("give both width and height, or neither (then the first frame sets them)");
    // Both flags are equal here, so either one answers for the pair.
    bSizeGiven = bWidth;
    return s;
}

// Copies a row-major label image into a new array that Python owns. The shape is (rows, columns),
// so value v * width + u lands at [v, u]: with width 4, index 9 becomes [2, 1]. The copy runs over
// the length of data, not of the array, so data must hold exactly width * height values.
template <class T> py::array_t<T> ImageArray(const std::vector<T>& data, int width, int height)
{
    py::array_t<T> array({height, width});
    std::copy(data.begin(), data.end(), array.mutable_data());
    return array;
}

// Turns the mesh's records into one array per property, with row i of each array belonging to the
// same vertex or triangle. The numbers in "triangles" are row numbers of "uvd" and "xyz", so the
// order of the vertices must be kept.
py::dict MeshDict(const segmira::Mesh& mesh)
{
    // NumPy shapes are signed, hence the casts. An empty mesh gives arrays of shape (0, 3) and
    // (0,), and the loops don't run.
    const py::ssize_t nV = static_cast<py::ssize_t>(mesh.vertices.size());
    const py::ssize_t nT = static_cast<py::ssize_t>(mesh.triangles.size());
    py::array_t<std::int32_t> uvd({nV, py::ssize_t(3)});
    py::array_t<double> xyz({nV, py::ssize_t(3)});
    // These accessors check the number of dimensions once and then skip bounds checks per element;
    // the loop limits, which are the same values as the shapes, keep the indices in range.
    auto pUvd = uvd.mutable_unchecked<2>();
    auto pXyz = xyz.mutable_unchecked<2>();
    for (py::ssize_t i = 0; i < nV; ++i)
    {
        const segmira::MeshVertex& v = mesh.vertices[static_cast<std::size_t>(i)];
        pUvd(i, 0) = v.u;
        pUvd(i, 1) = v.v;
        pUvd(i, 2) = v.d;
        pXyz(i, 0) = v.x;
        pXyz(i, 1) = v.y;
        pXyz(i, 2) = v.z;
    }
    py::array_t<std::int32_t> triangles({nT, py::ssize_t(3)});
    py::array_t<bool> valid(nT);
    py::array_t<std::int32_t> convex(nT);
    py::array_t<std::int32_t> planar(nT);
    auto pTri = triangles.mutable_unchecked<2>();
    for (py::ssize_t i = 0; i < nT; ++i)
    {
        const segmira::MeshTriangle& t = mesh.triangles[static_cast<std::size_t>(i)];
        for (int k = 0; k < 3; ++k)
            pTri(i, k) = t.vertex[k];
        // One-dimensional arrays made here are contiguous, so a plain pointer indexed by i reaches
        // the right element.
        valid.mutable_data()[i] = t.valid;
        convex.mutable_data()[i] = t.convex;
        planar.mutable_data()[i] = t.planar;
    }
    py::dict d;
    d["uvd"] = uvd;
    d["xyz"] = xyz;
    d["triangles"] = triangles;
    d["valid"] = valid;
    d["convex"] = convex;
    d["planar"] = planar;
    return d;
}

// The detector of the module: built at once when the size is given, otherwise by the first frame.
class PyDetector
{
  public:
    // Either way bad settings fail here, at construction: with a size the real detector is built,
    // without one a throwaway detector checks the values. The std::invalid_argument of the library
    // reaches Python as ValueError.
    explicit PyDetector(const py::kwargs& kwargs)
    {
        settings = ParseSettings(kwargs, bSizeGiven);
        if (bSizeGiven)
        {
            detector.emplace(settings);
            return;
        }
        // The settings are checked now, not at the first frame: on a small image of the same kind.
        segmira::Settings probe = settings;
        // Only the copy gets the probe size; settings keeps its own, and the probe's detector is
        // destroyed when the constructor ends, leaving the detector member empty for Run to fill.
        probe.width = kProbeSide;
        probe.height = kProbeSide;
        segmira::Detector check(probe);
    }

    // Checks the array, builds the detector if this is the first frame, and processes it. The
    // reference returned points into the detector and holds only until its next frame, so Detect
    // and Process copy what they need before they return.
    const segmira::Result& Run(const py::array& input)
    {
        if (input.ndim() != 2)
            throw py::value_error("depth must be a 2-D array (rows, columns)" + Expected() + ", got " +
                                  std::to_string(input.ndim()) + " dimensions");
        const bool bFloat = settings.unit == segmira::DepthUnit::Metres;
        // Compares with NumPy's own dtype object and converts nothing: a float64 or byte-swapped
        // array is refused. The pointer casts at the end of this method rely on this check.
        const bool bDtypeFits = bFloat ? input.dtype().is(py::dtype::of<float>())
                                       : input.dtype().is(py::dtype::of<std::uint16_t>());
        if (!bDtypeFits)
            throw py::value_error(std::string("depth must be ") + (bFloat ? "float32" : "uint16") + " for unit \"" +
                                  UnitName(settings.unit) + "\", got " +
                                  py::cast<std::string>(py::str(input.dtype())));
        // NumPy's shape is (rows, columns), so the height comes first.
        const int h = static_cast<int>(input.shape(0));
        const int w = static_cast<int>(input.shape(1));
        // The size must be in settings before the detector is built from them. If building throws,
        // the optional stays empty and the next frame sets the size afresh.
        if (!detector)
        {
            settings.width = w;
            settings.height = h;
            detector.emplace(settings);
        }
        // From here on the size is fixed: a frame that has just built the detector passes, and
        // later ones must match it.
        if (w != settings.width || h != settings.height)
            throw py::value_error("depth must have shape (" + std::to_string(settings.height) + ", " +
                                  std::to_string(settings.width) + "), got (" + std::to_string(h) + ", " +
                                  std::to_string(w) + ")");
        // Rows of contiguous values are read in place; any other layout is copied once.
        py::array depth = input;
        // For uint16 and 640 columns a row takes 1280 bytes. depth[::2] has a row stride of 2560
        // and depth[:, 10:] keeps 1280, so both are read in place. depth[:, ::2] has values 4
        // bytes apart and depth[::-1] a negative row stride, so both are copied.
        const py::ssize_t item = input.itemsize();
        if (input.strides(1) != item || input.strides(0) < item * w || input.strides(0) % item != 0)
            depth = py::array::ensure(input, py::array::c_style);
        // Taken from depth, not input, since a copy has a row stride of its own.
        const std::ptrdiff_t stride = depth.strides(0);
        // Lets other Python threads run during the computation, so no Python object may be created
        // or changed below this line. The lock is taken back when release is destroyed, which
        // happens before depth, declared earlier, drops its reference to the array.
        py::gil_scoped_release release;
        if (bFloat)
            return detector->Process(static_cast<const float*>(depth.data()), w, h, stride);
        return detector->Process(static_cast<const std::uint16_t*>(depth.data()), w, h, stride);
    }

    // Run has taken the interpreter lock back by the time it returns, so arrays can be made here.
    // The planes become a list of copied Plane objects, independent of the detector.
    py::tuple Detect(const py::array& depth)
    {
        const segmira::Result& r = Run(depth);
        return py::make_tuple(ImageArray(r.labels, r.width, r.height), py::cast(r.planes));
    }

    py::dict Process(const py::array& depth)
    {
        const segmira::Result& r = Run(depth);
        py::dict d;
        d["labels"] = ImageArray(r.labels, r.width, r.height);
        d["planes"] = py::cast(r.planes);
        d["convex_labels"] = ImageArray(r.convexLabels, r.width, r.height);
        d["convex_segments"] = r.convexSegments;
        d["points"] = r.points;
        // Both branches are wrapped in py::object because the conditional operator needs one
        // common type for the dict and None.
        d["mesh"] = settings.mesh ? py::object(MeshDict(r.mesh)) : py::object(py::none());
        py::dict times;
        times["input"] = r.times.input;
        times["points"] = r.times.points;
        times["segment"] = r.times.segment;
        times["convex"] = r.times.convex;
        times["results"] = r.times.results;
        times["total"] = r.times.total;
        d["times"] = times;
        d["warnings"] = r.warnings;
        return d;
    }

    // Rows come first, as in NumPy's shape, so it equals labels.shape: (240, 320) for 640 x 480
    // input at half size. With a size given to the constructor it is known before any frame.
    py::object WorkingShape() const
    {
        if (!detector)
            return py::none();
        return py::make_tuple(detector->WorkingHeight(), detector->WorkingWidth());
    }

  private:
    // Ends the dimension error with the shape once that is fixed. Before then settings holds only
    // the default 640 x 480, which would mislead, so the text is empty.
    std::string Expected() const
    {
        return bSizeGiven || detector ? " of shape (" + std::to_string(settings.height) + ", " +
                                            std::to_string(settings.width) + ")"
                                      : "";
    }

    // Width and height count only when bSizeGiven is true or detector holds a value; until then
    // they are defaults.
    segmira::Settings settings;
    bool bSizeGiven = false;
    // Optional because a Detector can't be built without settings, and its size may be unknown
    // until the first frame.
    std::optional<segmira::Detector> detector;
};

// A C array has no direct Python counterpart, so the vectors of Plane are handed out as tuples of
// three floats, made anew at each access.
py::tuple Vec3(const double v[3])
{
    return py::make_tuple(v[0], v[1], v[2]);
}
} // namespace

// The first argument must be the name used in Python's import statement, since it forms the name
// of the init function that the interpreter looks up.
PYBIND11_MODULE(segmira, m)
{
    m.doc() = "Planar surfaces in depth images.\n\n"
              "    import segmira, cv2\n"
              "    detector = segmira.Detector()          # millimetres, shipped segmentation\n"
              "    labels, planes = detector.detect(cv2.imread('d.png', cv2.IMREAD_ANYDEPTH))\n\n"
              "Units: u column, v row (pixels of the working image), d Kinect disparity; points and\n"
              "distances in millimetres in the camera frame (x right, y down, z forward); a plane is\n"
              "normal . P + distance = 0 with the normal towards the camera.";

    // This registration is what lets py::cast turn a vector of planes into a Python list; without
    // it detect and process would fail when called. There is no constructor and the fields are
    // read-only, so planes come only from a detector.
    py::class_<segmira::Plane>(m, "Plane", "One planar segment of a frame (pixels with label index + 1).")
        .def_readonly("index", &segmira::Plane::index, "Index from 0; its pixels have label index + 1.")
        .def_readonly("pixels", &segmira::Plane::pixels, "Pixels with its label.")
        .def_readonly("points", &segmira::Plane::points, "Of them, the pixels with a measured depth.")
        .def_readonly("has_image_plane", &segmira::Plane::hasImagePlane, "Whether a, b, c are known.")
        .def_readonly("a", &segmira::Plane::a, "Plane d = a u + b v + c of the working image (disparity).")
        .def_readonly("b", &segmira::Plane::b, "See a.")
        .def_readonly("c", &segmira::Plane::c, "See a.")
        .def_readonly("has_3d", &segmira::Plane::has3D, "Whether the 3D plane is known (three points off a line).")
        .def_property_readonly(
            "normal", [](const segmira::Plane& p) { return Vec3(p.normal); }, "Unit normal (x, y, z) towards the camera.")
        .def_readonly("distance", &segmira::Plane::distance, "Distance of the plane from the camera centre, mm.")
        .def_property_readonly(
            "centroid", [](const segmira::Plane& p) { return Vec3(p.centroid); }, "Mean of its points (x, y, z), mm.")
        .def_readonly("rms", &segmira::Plane::rms, "Root mean square distance of its points from the plane, mm.")
        .def("__repr__",
             [](const segmira::Plane& p)
             {
                 // std::to_string writes six decimals, so a distance of 812.5 shows as 812.500000.
                 // The text doesn't tell whether a 3D plane was found; has_3d does.
                 return "Plane(index=" + std::to_string(p.index) + ", pixels=" + std::to_string(p.pixels) +
                        ", normal=(" + std::to_string(p.normal[0]) + ", " + std::to_string(p.normal[1]) + ", " +
                        std::to_string(p.normal[2]) + "), distance=" + std::to_string(p.distance) + ")";
             },
             "Short description.");

    // The constructor is bound with py::kwargs alone, so positional arguments are refused and
    // ParseSettings sees every keyword, including unknown ones. A new setting needs a branch there
    // and a mention in its error text and in this help.
    py::class_<PyDetector>(m, "Detector",
                           "A frame pipeline with its own memory; one per thread or process.\n\n"
                           "Settings (keywords, all optional): width, height (of the input; without\n"
                           "them the first frame sets them), fx, fy, cx, cy (intrinsics of the input,\n"
                           "pixels; none: the Kinect model), unit ('mm' uint16, 'metres' float32,\n"
                           "'disparity' uint16 raw Kinect), units_per_metre (for 'mm'; 5000 for TUM),\n"
                           "working_size ('full' or 'half'), segmentation (configuration lines),\n"
                           "config (dict of any configuration key to its value), mesh (bool).\n"
                           "Bad settings raise ValueError.")
        .def(py::init<const py::kwargs&>(), "Checks the settings and, with a size, builds the pipeline.")
        .def("detect", &PyDetector::Detect, py::arg("depth"),
             "detect(depth) -> (labels, planes)\n\n"
             "depth: 2-D array, uint16 (mm or disparity) or float32 (metres), read in place when its\n"
             "rows are contiguous. labels: uint16 array of the working image's shape, plane index + 1,\n"
             "0 for none. planes: list of Plane. ValueError for a wrong dtype or shape.")
        .def("process", &PyDetector::Process, py::arg("depth"),
             "process(depth) -> dict with labels, planes, convex_labels, convex_segments, points,\n"
             "mesh (dict of arrays uvd, xyz, triangles, valid, convex, planar; None unless mesh=True)\n"
             "times (milliseconds per step) and warnings (the engine's warnings of the frame, one per\n"
             "line, '' for none; the module prints nothing). depth as for detect.")
        .def_property_readonly("working_shape", &PyDetector::WorkingShape,
                               "(rows, columns) of the working image, or None before the first frame.");

    // pybind11 copies the C string into a Python str.
    m.def("shipped_segmentation", &segmira::ShippedSegmentation,
          "The segmentation configuration lines the program ships with.");
}
