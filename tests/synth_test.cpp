/*
 * Checks the synthetic depth generator from the bottom up: the conversion of depth to disparity,
 * the rendering of labelled planes, the sensor's noise and shadow, and the sample folder on disk.
 * The render tests build a scene, call Render with a pose, a sensor and a frame number, and
 * compare the depths, labels and planes of the frame. Label 0 goes with disparity 2047, and a
 * label n above 0 stands for frame.planes[n - 1]. The file tests write into a temporary folder and
 * read it back through local helpers and the program's own loaders, which holds writer and readers
 * to the same formats and camera model.
 */
#include "qexsynth.h"

#include "camera/qexcamera.h"
#include "camera/qexstereovision.h"
#include "detector/qexplanarsurfacedetector.h"
#include "qexdepthfile.h"
#include "testutil.h"

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <numbers>
#include <sstream>
#include <string>
#include <vector>

namespace
{
// A room so large that, seen from its origin, only its back wall at z = `wallZ` is in view.
void AddFrontalWall(CQEXSynthScene& scene, double wallZ)
{
    // At z = 2000 and a focal length of about 292 pixels the view reaches roughly 1100 mm to each
    // side, so side walls, floor and ceiling at 1e6 mm stay out of it.
    const double lo[3] = {-1e6, -1e6, -1e6};
    const double hi[3] = {1e6, 1e6, wallZ};
    scene.AddRoom(lo, hi);
}

std::string ReadFile(const std::string& fileName)
{
    std::ifstream in(fileName, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Rows of planes.csv for one frame, by plane id.
std::map<int, QEXSynthPlane> ReadPlanes(const std::string& fileName, int frameIndex)
{
    std::map<int, QEXSynthPlane> planes;
    std::ifstream in(fileName);
    std::string line;
    std::getline(in, line); // header
    while (std::getline(in, line))
    {
        std::vector<std::string> cells;
        std::stringstream row(line);
        for (std::string cell; std::getline(row, cell, ',');)
            cells.push_back(cell);
        // Keeps only complete rows of the wanted frame. The cells used are frame, id, name, the
        // three normal components and the distance; a row with another number of cells is dropped
        // without an error, so callers compare the number of planes or look ids up with at().
        if (cells.size() != 8 || std::atoi(cells[0].c_str()) != frameIndex)
            continue;
        QEXSynthPlane plane;
        plane.id = std::atoi(cells[1].c_str());
        plane.name = cells[2];
        for (int j = 0; j < 3; ++j)
            plane.n[j] = std::strtod(cells[3 + j].c_str(), nullptr);
        plane.dist = std::strtod(cells[6].c_str(), nullptr);
        planes[plane.id] = plane;
    }
    return planes;
}

// Zero on the plane and of opposite sign on its two sides; with a unit normal it is the signed
// distance in mm, positive on the side the normal points to.
double PlaneValue(const QEXSynthPlane& plane, const double P[3])
{
    return plane.n[0] * P[0] + plane.n[1] * P[1] + plane.n[2] * P[2] + plane.dist;
}

// Settings with a default-constructed sensor, which the tests rely on for exact disparities, in
// place of the sensor that the settings start with.
QEXSynthSettings CleanSettings(int nFrames)
{
    QEXSynthSettings settings;
    settings.nFrames = nFrames;
    settings.sensor = QEXSynthSensor();
    return settings;
}
} // namespace

// The table pins truncation as well as the formula: z = 3000 gives 2842.5 * (1.52962 - 1.1863) =
// 975.9, expected as 975, where rounding would give 976.
TEST(SynthDisparity, FollowsTheKinectConversion)
{
    // Expected values: trunc(2842.5 * (atan(z / 123.6) - 1.1863)), worked out independently.
    const struct
    {
        double z;
        short d;
    } cases[] = {{400, 241}, {500, 404}, {1000, 743}, {2000, 917}, {3000, 975}, {4000, 1005}, {8000, 1049}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.z);
        EXPECT_EQ(SynthDisparity(c.z), c.d);
    }
}

TEST(SynthDisparity, OutsideTheSensorRangeHasNoDepth)
{
    // The limits themselves are inside the range: 400 and 8000 have disparities in the test above,
    // and a tenth of a millimetre beyond them has none.
    EXPECT_EQ(SynthDisparity(399.9), 2047);
    EXPECT_EQ(SynthDisparity(8000.1), 2047);
    EXPECT_EQ(SynthDisparity(std::nan("")), 2047);
    // With the far limit raised, the formula gives 1075.4 and so 1075. It approaches 2842.5 * (pi
    // / 2 - 1.1863), about 1093, as z grows, so a real depth cannot reach the marker 2047.
    EXPECT_EQ(SynthDisparity(20000.0, 400.0, 1e9), 1075);
}

// The wall is perpendicular to the viewing axis, so z is 2000 along every ray, also in the image
// corners; a renderer that stored the distance along the ray would fail away from the centre.
TEST(SynthScene, FrontalWallGivesItsDisparityAtEveryPixel)
{
    CQEXSynthScene scene;
    AddFrontalWall(scene, 2000.0);
    QEXSynthFrame frame;
    scene.Render(QEXSynthIntrinsics(), QEXSynthPose(), QEXSynthSensor(), 0, frame);

    ASSERT_EQ(frame.width, 320);
    ASSERT_EQ(frame.height, 240);
    const int iWall = 4; // floor, ceiling, left, right, back: the back wall is plane 5
    EXPECT_EQ(frame.planes[iWall].name, "wall-back");
    EXPECT_EQ(frame.nPlanePixels[iWall], 320 * 240);
    for (std::size_t i = 0; i < frame.depth.size(); ++i)
    {
        ASSERT_EQ(frame.depth[i], 917) << "pixel " << i;
        ASSERT_EQ(frame.labels[i], 5) << "pixel " << i;
    }
}

// Raising the camera by 100 mm (y points down, hence -100) adds 100 to the floor distance and
// leaves the wall's alone. Tilting about the world origin turns the normals but keeps both
// distances, since the camera stays in place.
TEST(SynthScene, PlanesAreGivenInTheCameraFrame)
{
    // Floor 900 mm below the world origin; the wall at z = 2000.
    const double lo[3] = {-1e6, -1e6, -1e6};
    const double hi[3] = {1e6, 900, 2000};
    CQEXSynthScene scene;
    scene.AddRoom(lo, hi);
    const double s20 = std::sin(20.0 * std::numbers::pi / 180.0),
                 c20 = std::cos(20.0 * std::numbers::pi / 180.0);
    const double origin[3] = {0, 0, 0}, raised[3] = {0, -100, 0};
    const struct
    {
        const char* what;
        QEXSynthPose pose;
        double floorN[3];
        double floorDist;
        double wallN[3];
        double wallDist;
    } cases[] = {
        {"untilted", SynthPose(0, 0, origin), {0, -1, 0}, 900, {0, 0, -1}, 2000},
        {"raised 100 mm", SynthPose(0, 0, raised), {0, -1, 0}, 1000, {0, 0, -1}, 2000},
        {"tilted 20 degrees down", SynthPose(20, 0, origin), {0, -c20, -s20}, 900, {0, s20, -c20}, 2000},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        QEXSynthFrame frame;
        scene.Render(QEXSynthIntrinsics(), c.pose, QEXSynthSensor(), 0, frame);
        const QEXSynthPlane& floor = frame.planes[0];
        const QEXSynthPlane& wall = frame.planes[4];
        EXPECT_EQ(floor.name, "floor");
        EXPECT_EQ(floor.id, 1);
        // The sign matters as well as the direction: the normals point towards the camera, so the
        // distances are positive.
        for (int j = 0; j < 3; ++j)
        {
            EXPECT_NEAR(floor.n[j], c.floorN[j], 1e-12);
            EXPECT_NEAR(wall.n[j], c.wallN[j], 1e-12);
        }
        EXPECT_NEAR(floor.dist, c.floorDist, 1e-9);
        EXPECT_NEAR(wall.dist, c.wallDist, 1e-9);
    }
}

TEST(SynthScene, EveryRenderedDisparityBracketsItsPlanesDepth)
{
    // Exact rendering truncates: z(d) <= z < z(d + 1) for the depth z where the pixel's ray meets the
    // plane of its label.
    CQEXSynthScene scene;
    BuildSampleScene(scene);
    const QEXSynthIntrinsics camera;
    for (int k : {0, 7})
    {
        SCOPED_TRACE(k);
        QEXSynthFrame frame;
        scene.Render(camera, SamplePose(k, true), QEXSynthSensor(), k, frame);
        int nChecked = 0;
        for (int v = 0; v < frame.height; ++v)
            for (int u = 0; u < frame.width; ++u)
            {
                const int iPix = v * frame.width + u;
                const int label = frame.labels[iPix];
                if (label == 0)
                    continue;
                const QEXSynthPlane& plane = frame.planes[label - 1];
                const double r[3] = {(u - camera.uc) / camera.fu, (v - camera.vc) / camera.fv, 1.0};
                // Putting P = z * r into n . P + dist = 0 and solving for z gives this; r[2] is 1,
                // so n[2] stands alone.
                const double z = -plane.dist / (plane.n[0] * r[0] + plane.n[1] * r[1] + plane.n[2]);
                const int d = frame.depth[iPix];
                // The lower bound has a small slack for rounding in the inverse conversion, while
                // the upper one is strict. A depth of 3000, for example, has disparity 975 and
                // must lie from SynthDepth(975) up to but not including SynthDepth(976).
                ASSERT_LE(SynthDepth(d), z + 1e-6) << "u " << u << " v " << v << " " << plane.name;
                ASSERT_LT(z, SynthDepth(d + 1)) << "u " << u << " v " << v << " " << plane.name;
                ++nChecked;
            }
        // Pixels without a label are skipped above, so the count proves that the bracket was
        // tested on the whole image.
        EXPECT_EQ(nChecked, 320 * 240) << "the exact sample has depth at every pixel";
    }
}

// Guards the composition of the sample: each listed surface must keep at least 300 of the 76800
// pixels under the sample's own sensor. Changes to the sample scene, its first pose or the sensor
// can break this without any rendering error.
TEST(SynthScene, SampleShowsTheFloorTheWallsTheBoxesAndTheRamp)
{
    CQEXSynthScene scene;
    BuildSampleScene(scene);
    QEXSynthFrame frame;
    scene.Render(QEXSynthIntrinsics(), SamplePose(0, true), SampleSensor(), 0, frame);
    std::map<std::string, int> pixels;
    for (std::size_t i = 0; i < frame.planes.size(); ++i)
        pixels[frame.planes[i].name] = frame.nPlanePixels[i];
    for (const char* name : {"floor", "wall-back", "wall-left", "box-left.top", "box-left.front",
                             "box-right.top", "box-right.front", "cabinet.front", "ramp.slope"})
    {
        SCOPED_TRACE(name);
        // A name that the scene does not have is inserted with 0 pixels by operator[], so a
        // renamed surface fails here.
        EXPECT_GE(pixels[name], 300);
    }
}

// Renders the same pose and frame number twice, with and without noise, so that each difference
// comes from the noise alone.
TEST(SynthSensor, NoiseMovesDisparitiesByAFewUnitsAroundTheExactValue)
{
    CQEXSynthScene scene;
    BuildSampleScene(scene);
    QEXSynthSensor noisy;
    noisy.noiseSigma = 0.5;
    QEXSynthFrame exact, frame;
    scene.Render(QEXSynthIntrinsics(), SamplePose(0, true), QEXSynthSensor(), 0, exact);
    scene.Render(QEXSynthIntrinsics(), SamplePose(0, true), noisy, 0, frame);
    int nChanged = 0;
    long sum = 0;
    for (std::size_t i = 0; i < exact.depth.size(); ++i)
    {
        // A missing pixel would enter the difference as 2047 and spoil the sum, so the test stops
        // on one first.
        ASSERT_NE(frame.depth[i], 2047);
        const int diff = frame.depth[i] - exact.depth[i];
        // Five units are ten times the noise's sigma of 0.5.
        ASSERT_LE(std::abs(diff), 5);
        nChanged += diff != 0;
        sum += diff;
    }
    const double n = static_cast<double>(exact.depth.size());
    EXPECT_GT(nChanged, 0.3 * n);
    // Over 76800 pixels the random error of the mean is only about 0.002, so a mean beyond 0.05
    // would show a systematic shift, such as a wrong rounding of the noisy value.
    EXPECT_LT(std::fabs(sum / n), 0.05);
}

// The first two renders differ in nothing, so a random state carried from one Render call to the
// next would show up. The third changes only the seed; its labels are not compared.
TEST(SynthSensor, SameSeedSameFrameDifferentSeedOtherNoise)
{
    CQEXSynthScene scene;
    BuildSampleScene(scene);
    QEXSynthSensor sensor = SampleSensor();
    QEXSynthFrame a, b, c;
    scene.Render(QEXSynthIntrinsics(), SamplePose(3, true), sensor, 3, a);
    scene.Render(QEXSynthIntrinsics(), SamplePose(3, true), sensor, 3, b);
    sensor.seed = 2;
    scene.Render(QEXSynthIntrinsics(), SamplePose(3, true), sensor, 3, c);
    EXPECT_EQ(a.depth, b.depth);
    EXPECT_EQ(a.labels, b.labels);
    EXPECT_NE(a.depth, c.depth);
}

TEST(SynthSensor, ProjectorShadowFallsBesideTheFarEdgeOnly)
{
    // A cube of 200 mm centred 1000 mm ahead in front of a wall at 2000 mm; the projector 75 mm to the
    // right. On the principal row the camera sees the wall beside the cube's left edge from u = 113.4
    // (x = -314 mm, where the projector's ray past the cube's front left edge meets the wall) to the
    // cube at u = 126.8; that strip is in the projector's shadow. On the right the projector lights
    // the wall from x = 131 mm, left of where the camera sees it (222 mm), so there is no shadow.
    CQEXSynthScene scene;
    AddFrontalWall(scene, 2000.0);
    // The box is given by its centre and half sizes, so the front face is at z = 900 and its left
    // edge at x = -100, seen at u = 159.28 - 292.35 * 100 / 900 = 126.8.
    const double centre[3] = {0, 0, 1000}, half[3] = {100, 100, 100};
    scene.AddBox("cube", centre, half, 0.0);
    QEXSynthSensor sensor;
    sensor.bShadow = true;
    QEXSynthFrame frame;
    scene.Render(QEXSynthIntrinsics(), QEXSynthPose(), sensor, 0, frame);
    // The row nearest to the principal point's 128.07, where the rays are almost level and meet
    // the cube well within its height.
    const int v = 128;
    for (int u = 0; u < frame.width; ++u)
    {
        SCOPED_TRACE(u);
        // The whole columns between 113.4 and 126.8. Column 113 still sees lit wall and column 127
        // already sees the cube.
        const bool bShadow = u >= 114 && u <= 126;
        EXPECT_EQ(frame.depth[v * frame.width + u] == 2047, bShadow);
        EXPECT_EQ(frame.labels[v * frame.width + u] == 0, bShadow);
    }
}

TEST(SynthSensor, PixelsWithoutDepthHaveNoLabel)
{
    CQEXSynthScene scene;
    BuildSampleScene(scene);
    QEXSynthFrame frame;
    scene.Render(QEXSynthIntrinsics(), SamplePose(5, true), SampleSensor(), 5, frame);
    int nMissing = 0;
    for (std::size_t i = 0; i < frame.depth.size(); ++i)
    {
        // Holds in both directions: a pixel that loses its depth also loses its label, and a pixel
        // with depth has one. Scores taken against the labels therefore do not count pixels that
        // the sensor did not see.
        ASSERT_EQ(frame.depth[i] == 2047, frame.labels[i] == 0) << "pixel " << i;
        nMissing += frame.depth[i] == 2047;
    }
    // At least one pixel must be missing, or the equality above would not have tested the lost
    // case; the upper bound of 10 % is 7680 pixels.
    EXPECT_GT(nMissing, 0);
    EXPECT_LT(nMissing, 0.1 * frame.depth.size());
}

// Frame numbers start at 0 and are padded to five digits, so three frames end at 00002 and a file
// 00003 would mean one frame too many.
TEST(SynthSample, WritesTheFilesOfEveryFrame)
{
    segmira_test::TempDir dir;
    QEXSynthSettings settings;
    settings.nFrames = 3;
    // Asks for Segmira.cfg, which is checked both for being there and for its text.
    settings.bConfig = true;
    ASSERT_EQ(WriteSynthSample(dir.path().string(), settings), 0);
    for (const char* name : {"Segmira.cfg", "kinect-320x240.calib", "depth/00000-D.txt", "depth/00002-D.txt",
                             "truth/00000-L.png", "truth/00002-L.png", "truth/planes.csv"})
    {
        SCOPED_TRACE(name);
        EXPECT_TRUE(std::filesystem::is_regular_file(dir.path() / name));
    }
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "depth/00003-D.txt"));
    EXPECT_EQ(ReadFile(dir.File("Segmira.cfg")), SynthConfigText());
}

// Renders frame 1 again in memory with the settings' own sensor and expects the files to hold
// exactly that frame. This works only while a render is fully determined by scene, pose, sensor
// and frame number.
TEST(SynthSample, DepthFilesAndLabelsReadBack)
{
    segmira_test::TempDir dir;
    QEXSynthSettings settings;
    settings.nFrames = 2;
    ASSERT_EQ(WriteSynthSample(dir.path().string(), settings), 0);

    CQEXSynthScene scene;
    BuildSampleScene(scene);
    QEXSynthFrame frame;
    scene.Render(QEXSynthIntrinsics(), SamplePose(1, true), settings.sensor, 1, frame);

    QEXDepthImage image;
    ASSERT_EQ(LoadDepthImage(dir.File("depth/00001-D.txt").c_str(), image), 1);
    ASSERT_EQ(image.width, 320);
    ASSERT_EQ(image.height, 240);
    // std::equal takes its length from the rendered frame alone, so the size checks above must
    // come first to keep the read within the loaded image.
    EXPECT_TRUE(std::equal(frame.depth.begin(), frame.depth.end(), image.pData));
    ReleaseDepthImage(image);

    cv::Mat labels = cv::imread(dir.File("truth/00001-L.png"), cv::IMREAD_UNCHANGED);
    // The element type is asserted before the pixels are read as 16-bit values; an image loaded as
    // 8-bit or colour would be misread.
    ASSERT_EQ(labels.type(), CV_16UC1);
    ASSERT_EQ(labels.cols, 320);
    ASSERT_EQ(labels.rows, 240);
    EXPECT_TRUE(std::equal(frame.labels.begin(), frame.labels.end(), labels.ptr<std::uint16_t>(0)));

    std::map<int, QEXSynthPlane> planes = ReadPlanes(dir.File("truth/planes.csv"), 1);
    ASSERT_EQ(planes.size(), frame.planes.size());
    // The sizes are equal, so matching every rendered id also rules out extra rows. The tolerances
    // fit the text: 9 decimals round a normal by at most 5e-10 and 6 decimals round a distance by
    // at most 5e-7.
    for (const QEXSynthPlane& plane : frame.planes)
    {
        SCOPED_TRACE(plane.name);
        EXPECT_EQ(planes[plane.id].name, plane.name);
        for (int j = 0; j < 3; ++j)
            EXPECT_NEAR(planes[plane.id].n[j], plane.n[j], 1e-9);
        EXPECT_NEAR(planes[plane.id].dist, plane.dist, 1e-6);
    }
}

// The intrinsics are compared with EXPECT_EQ, so the calibration text must carry enough digits for
// the doubles to come back unchanged.
TEST(SynthSample, CalibrationReadsBackAsTheKinectDepthCamera)
{
    segmira_test::TempDir dir;
    std::string fileName = dir.File("kinect-320x240.calib");
    ASSERT_EQ(WriteSynthText(fileName, SynthCalibText(QEXSynthIntrinsics())), 0);
    CQEXCamera left, right;
    CQEXStereoVision stereo;
    // The loader fills the cameras through these pointers, so they are set before LoadCameraFile.
    stereo.LeftCamera = &left;
    stereo.RightCamera = &right;
    ASSERT_EQ(stereo.LoadCameraFile(fileName.c_str()), 0);
    for (const CQEXCamera* pCamera : {&left, &right})
    {
        EXPECT_EQ(pCamera->Width, 320);
        EXPECT_EQ(pCamera->Height, 240);
        EXPECT_EQ(pCamera->fu, 292.350972988502);
        EXPECT_EQ(pCamera->fv, 292.350972988502);
        EXPECT_EQ(pCamera->uc, 159.2798226882478);
        EXPECT_EQ(pCamera->vc, 128.07250772235253);
    }
    EXPECT_EQ(left.pRect[0], 0.0);
    // The focal length times 75 mm, the same offset to the right that the projector has in the
    // shadow test, with a negative sign: about -21926.3.
    EXPECT_NEAR(right.pRect[0], -292.350972988502 * 75.0, 1e-9);
}

TEST(SynthSample, ProgramsBackProjectionLandsOnTheTruthPlanes)
{
    // Through the program's own readers: the calibration, the Kinect model and the depth file; each
    // point of disparity d and the point of d + 1 on the same pixel lie on both sides of the plane.
    segmira_test::TempDir dir;
    // Noise would move a disparity off the interval that holds the true depth, so the sample is
    // written with the exact sensor. Four frames are needed for frame 3 to exist.
    ASSERT_EQ(WriteSynthSample(dir.path().string(), CleanSettings(4)), 0);
    CQEXCamera left, right;
    CQEXStereoVision stereo;
    stereo.LeftCamera = &left;
    stereo.RightCamera = &right;
    ASSERT_EQ(stereo.LoadCameraFile(dir.File("kinect-320x240.calib").c_str()), 0);
    // Method is set before Init, and the points are taken after both the calibration and the depth
    // file are loaded.
    stereo.Method = QEX_SVS_WARP | QEX_KINECT;
    ASSERT_EQ(stereo.Init(), 0);

    const int k = 3;
    ASSERT_EQ(LoadDepthImage(dir.File("depth/00003-D.txt").c_str(), stereo.DepthImage), 1);
    cv::Mat labels = cv::imread(dir.File("truth/00003-L.png"), cv::IMREAD_UNCHANGED);
    ASSERT_FALSE(labels.empty());
    std::map<int, QEXSynthPlane> planes = ReadPlanes(dir.File("truth/planes.csv"), k);
    int nChecked = 0;
    for (int v = 0; v < 240; ++v)
        for (int u = 0; u < 320; ++u)
        {
            const int label = labels.at<std::uint16_t>(v, u);
            const int d = stereo.DepthImage.pData[v * 320 + u];
            ASSERT_EQ(label == 0, d == 2047);
            if (label == 0)
                continue;
            const QEXSynthPlane& plane = planes.at(label);
            double P[3], Q[3];
            stereo.GetPoint3D(u, v, d, P);
            // Disparity d is truncated, so the true surface lies between the points of d and d +
            // 1, and the plane's value changes sign between them.
            stereo.GetPoint3D(u, v, d + 1, Q);
            // The CSV keeps 9 decimals of the normal and 6 of the distance: allow 0.01 mm.
            ASSERT_LE(PlaneValue(plane, P) * PlaneValue(plane, Q), 0.01 * std::fabs(PlaneValue(plane, Q)))
                << "u " << u << " v " << v << " " << plane.name;
            ++nChecked;
        }
    EXPECT_EQ(nChecked, 320 * 240);
}

// Writes the sample twice in one process, so a clock value, a folder name or a random state left
// over from the first run would make some file differ.
TEST(SynthSample, SameSettingsWriteTheSameBytes)
{
    segmira_test::TempDir a, b;
    QEXSynthSettings settings;
    settings.nFrames = 3;
    settings.bConfig = true;
    ASSERT_EQ(WriteSynthSample(a.path().string(), settings), 0);
    ASSERT_EQ(WriteSynthSample(b.path().string(), settings), 0);
    int nFiles = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(a.path()))
    {
        if (!entry.is_regular_file())
            continue;
        std::filesystem::path rel = std::filesystem::relative(entry.path(), a.path());
        SCOPED_TRACE(rel.string());
        EXPECT_EQ(ReadFile(entry.path().string()), ReadFile((b.path() / rel).string()));
        ++nFiles;
    }
    // The configuration, the calibration, three depth files, three label images and planes.csv, 9
    // in all. The count also fails when the walk finds nothing to compare.
    EXPECT_EQ(nFiles, 1 + 1 + 3 + 3 + 1);
}

TEST(SynthSample, UnwritableFolderIsReported)
{
    segmira_test::TempDir dir;
    // A regular file in the folder's place makes the write fail without depending on permissions,
    // which would not stop a privileged user.
    std::string blocker = dir.Write("blocker", "a file where the folder should be");
    testing::internal::CaptureStderr();
    EXPECT_EQ(WriteSynthSample(blocker, CleanSettings(1)), 1);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find(blocker), std::string::npos) << err;
}

// Whoever changes SynthConfigText must also update sample/Segmira.cfg, as the two are compared
// byte for byte, line ends included.
TEST(SynthConfig, BundledSampleConfigurationIsTheGeneratorsText)
{
    std::string bundled = ReadFile((segmira_test::SourceDir() / "sample" / "Segmira.cfg").string());
    EXPECT_EQ(bundled, SynthConfigText());
}

TEST(SynthConfig, SelectsKinectAndTheShippedSegmentationOnTheConfiguredFlags)
{
    segmira_test::TempDir dir;
    std::string fileName = dir.Write("Segmira.cfg", SynthConfigText());
    CQEXMem mem;
    mem.Create(1 << 20);

    CQEXStereoVision stereo;
    // Starts without the QEX_KINECT bit, so finding it below proves that the value came from the
    // file.
    stereo.Method = QEX_SVS_WARP;
    // The parameter list is created before Load for both objects, since Load works on that list,
    // and both lists draw on the same pool.
    stereo.CreateParamList(&mem);
    stereo.paramList.Load(fileName.c_str());
    EXPECT_EQ(stereo.Method, QEX_SVS_WARP | QEX_KINECT);
    ASSERT_NE(stereo.CameraFileName, nullptr);
    EXPECT_STREQ(stereo.CameraFileName, kSynthCalibFileName);

    CQEXPlanarSurfaceDetector detector;
    detector.CreateParamList(&mem);
    detector.paramList.Load(fileName.c_str());
    // The whole word is compared, 0x1DC00000, so an additional flag fails as surely as a missing
    // one.
    EXPECT_EQ(detector.configFlags, 0x10000000u | 0x400000u | 0x800000u | 0x1000000u | 0x4000000u | 0x8000000u);
}
