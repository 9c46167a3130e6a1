/*
 * Ray-casts convex solids into disparity images with a plane label per pixel and writes them out
 * as a sample folder. WriteSynthSample drives it: the scene is built once, then for each frame
 * SamplePose gives the camera, Render fills one reused frame and the writers save it. Solids own
 * runs of consecutive entries in the face list, and a face's index plus 1 is its plane id, so the
 * order of the Add calls fixes the labels.
 */
#include "qexsynth.h"

#include "config/qexshipped.h"

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <numbers>

namespace
{
constexpr double kPi = std::numbers::pi;
// Accepted disparities end at 2046, so this value cannot be mistaken for a measurement.
constexpr short kNoDepth = 2047;

double Dot(const double a[3], const double b[3])
{
    return a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
}

// Counter-based generator (SplitMix64): every pixel gets its own stream from (seed, frame, pixel), so a
// pixel's draws do not depend on the order in which the others are rendered.
struct SplitMix
{
    std::uint64_t state;
    std::uint64_t Next()
    {
        std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    // Uniform in (0, 1]: 53 random bits, never 0 so that the logarithm below stays finite.
    double Uniform() { return static_cast<double>((Next() >> 11) + 1) * (1.0 / 9007199254740992.0); }
    // Standard normal by Box-Muller (one of the pair).
    double Gaussian()
    {
        // The draws sit in two statements to fix their order: inside one expression the compiler
        // could evaluate either call first and change the noise for a given seed.
        double u1 = Uniform();
        double u2 = Uniform();
        return std::sqrt(-2.0 * std::log(u1)) * std::cos(2.0 * kPi * u2);
    }
};

// Puts the frame number in the upper 32 bits and the pixel index in the lower 32, so for one seed
// two different (frame, pixel) pairs cannot share a key.
SplitMix PixelStream(std::uint64_t seed, int frameIndex, int iPix)
{
    SplitMix mix{seed};
    std::uint64_t key = mix.Next() ^
                        (static_cast<std::uint64_t>(static_cast<std::uint32_t>(frameIndex)) << 32) ^
                        static_cast<std::uint32_t>(iPix);
    SplitMix stream{key};
    stream.Next();
    return stream;
}

// Half-space clipping of the line o + t·r against one convex solid: the solid holds the points with
// n·P + d <= 0 for all its faces. tEnter is the last entry bound (face iEnter), tExit the first exit
// bound (face iExit); the line is inside the solid for tEnter <= t <= tExit.
struct Clip
{
    double tEnter = -std::numeric_limits<double>::infinity();
    double tExit = std::numeric_limits<double>::infinity();
    int iEnter = -1;
    int iExit = -1;
    bool bMiss = false;
};

struct CameraFace
{
    double n[3]; // outward normal in the camera frame
    double d;
};

// Narrows the interval of t face by face. r need not have unit length: t counts in multiples of r,
// and callers must rule out negative t, which lies behind o, themselves.
Clip ClipLine(const CameraFace* pFaces, int nFaces, const double o[3], const double r[3])
{
    Clip clip;
    for (int i = 0; i < nFaces; ++i)
    {
        double denom = Dot(pFaces[i].n, r);
        double value = Dot(pFaces[i].n, o) + pFaces[i].d; // > 0: the origin lies outside this face
        // A line parallel to the face never crosses it: it misses the solid when it runs outside
        // and is not limited by this face otherwise. Skipping it also avoids a division by almost
        // zero.
        if (std::fabs(denom) < 1e-12)
        {
            if (value > 0)
                clip.bMiss = true;
            continue;
        }
        double t = -value / denom;
        // Moving along the outward normal means leaving through this face, moving against it means
        // entering. A back wall with n = (0, 0, 1), d = -1000, seen from the origin along (0, 0,
        // 1), has value -1000 and denom 1, so t = 1000 is an exit bound.
        if (denom > 0)
        {
            if (t < clip.tExit)
            {
                clip.tExit = t;
                clip.iExit = i;
            }
        }
        else if (t > clip.tEnter)
        {
            clip.tEnter = t;
            clip.iEnter = i;
        }
    }
    // Entering one face after having left another means the line passes beside the solid. Equal
    // bounds, a touch in one point, still count as a hit.
    if (clip.tEnter > clip.tExit)
        clip.bMiss = true;
    return clip;
}

void AppendInt(std::string& out, long value)
{
    char buf[24];
    auto res = std::to_chars(buf, buf + sizeof buf, value);
    out.append(buf, res.ptr);
}

// Shortest text that reads back as the same double.
void AppendReal(std::string& out, double value)
{
    char buf[40];
    auto res = std::to_chars(buf, buf + sizeof buf, value);
    out.append(buf, res.ptr);
}

// With 9 digits, -0.0000000001 prints as "-0.000000000", which reads back as zero and so loses its
// sign.
void AppendFixed(std::string& out, double value, int digits)
{
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f", digits, value);
    // A tiny negative value would print as "-0.000...": write it without the sign.
    if (buf[0] == '-' && std::strtod(buf, nullptr) == 0.0)
        out.append(buf + 1);
    else
        out.append(buf);
}

std::string FrameName(int frameIndex, const char* suffix)
{
    char buf[32];
    std::snprintf(buf, sizeof buf, "%05d%s", frameIndex, suffix);
    return buf;
}

int MakeDir(const std::filesystem::path& dir)
{
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec || !std::filesystem::is_directory(dir))
    {
        std::fprintf(stderr, "cannot create the folder '%s': %s\n", dir.string().c_str(),
                     ec ? ec.message().c_str() : "a file of that name is in the way");
        return 1;
    }
    return 0;
}
} // namespace

short SynthDisparity(double z, double minDepth, double maxDepth, double offset)
{
    // Written as a negated range test so that NaN, for which both comparisons are false, also ends
    // up as no depth.
    if (!(z >= minDepth && z <= maxDepth))
        return kNoDepth;
    // With no offset, z = 1000 gives about 743.4, stored as 743.
    double d = 2842.5 * (std::atan(z / 123.6) - 1.1863) + offset;
    if (!(d >= 0.0 && d < 2047.0))
        return kNoDepth;
    return static_cast<short>(d); // truncation toward zero, d >= 0
}

double SynthDepth(int d)
{
    // Truncation costs the round trip a little depth: 743, stored for 1000 mm, reads back as about
    // 999 mm.
    return 123.6 * std::tan(d / 2842.5 + 1.1863);
}

QEXSynthPose SynthPose(double pitchDeg, double yawDeg, const double centre[3])
{
    double p = pitchDeg * kPi / 180.0;
    double y = yawDeg * kPi / 180.0;
    // Rows of Ry(yaw) and Rx(pitch); the columns of R = Ry·Rx are the camera axes in the world.
    const double ry[3][3] = {{std::cos(y), 0, std::sin(y)}, {0, 1, 0}, {-std::sin(y), 0, std::cos(y)}};
    // The third column, (0, sin p, cos p), is the tilted optical axis: 20 degrees give about (0,
    // 0.342, 0.940), downwards because y points down. The later yaw turns it about the vertical
    // and keeps its slope.
    const double rx[3][3] = {{1, 0, 0}, {0, std::cos(p), std::sin(p)}, {0, -std::sin(p), std::cos(p)}};
    QEXSynthPose pose;
    for (int i = 0; i < 3; ++i)
    {
        for (int j = 0; j < 3; ++j)
            pose.R[i][j] = ry[i][0] * rx[0][j] + ry[i][1] * rx[1][j] + ry[i][2] * rx[2][j];
        pose.c[i] = centre[i];
    }
    return pose;
}

// Takes an outward normal of nonzero length and a point on the plane. The normal is scaled first,
// so n·P + d is a signed distance in mm; a floor through y = 1100 gets d = -1100.
void CQEXSynthScene::AddFace(const std::string& name, double nx, double ny, double nz, double px, double py,
                             double pz)
{
    double len = std::sqrt(nx * nx + ny * ny + nz * nz);
    Face face{name, {nx / len, ny / len, nz / len}, 0.0};
    face.d = -(face.n[0] * px + face.n[1] * py + face.n[2] * pz);
    faces.push_back(face);
}

// The normals point out of the room, as for the other solids; the hollow flag alone makes Render
// look from inside. Coordinates across a face's normal drop out of d, so they are given as 0.
void CQEXSynthScene::AddRoom(const double lo[3], const double hi[3])
{
    int first = PlaneCount();
    AddFace("floor", 0, 1, 0, 0, hi[1], 0);
    AddFace("ceiling", 0, -1, 0, 0, lo[1], 0);
    AddFace("wall-left", -1, 0, 0, lo[0], 0, 0);
    AddFace("wall-right", 1, 0, 0, hi[0], 0, 0);
    AddFace("wall-back", 0, 0, 1, 0, 0, hi[2]);
    AddFace("wall-front", 0, 0, -1, 0, 0, lo[2]);
    solids.push_back({first, PlaneCount() - first, true});
}

void CQEXSynthScene::AddBox(const char* name, const double centre[3], const double half[3], double yawDeg)
{
    double a = yawDeg * kPi / 180.0;
    // Box axes in the world: ex to its right, ey down, ez away from a camera it faces.
    const double ex[3] = {std::cos(a), 0, -std::sin(a)};
    const double ey[3] = {0, 1, 0};
    const double ez[3] = {std::sin(a), 0, std::cos(a)};
    const struct
    {
        const char* suffix;
        const double* axis;
        double sign;
        double extent;
    } sides[] = {{".top", ey, -1, half[1]},  {".bottom", ey, 1, half[1]}, {".left", ex, -1, half[0]},
                 {".right", ex, 1, half[0]}, {".front", ez, -1, half[2]}, {".back", ez, 1, half[2]}};
    int first = PlaneCount();
    // A face lies at the centre plus its half size along its outward normal: box-right, with
    // centre y 925 and half height 175, gets its top at y = 750 and its bottom at y = 1100.
    for (const auto& s : sides)
    {
        double n[3] = {s.sign * s.axis[0], s.sign * s.axis[1], s.sign * s.axis[2]};
        AddFace(std::string(name) + s.suffix, n[0], n[1], n[2], centre[0] + s.extent * n[0],
                centre[1] + s.extent * n[1], centre[2] + s.extent * n[2]);
    }
    solids.push_back({first, PlaneCount() - first, false});
}

// The slope and the bottom meet in the line z = z0, so no front face is needed. In the sample, a
// rise of 350 over 1000 mm gives the normal (0, -1, -0.35) before scaling and a top edge at y =
// 750.
void CQEXSynthScene::AddRamp(const char* name, double x0, double x1, double z0, double z1, double baseY,
                             double rise)
{
    int first = PlaneCount();
    std::string base(name);
    // The solid lies below (at larger y than) the slope y = baseY - rise·(z - z0)/(z1 - z0).
    AddFace(base + ".slope", 0, -1, -rise / (z1 - z0), x0, baseY, z0);
    AddFace(base + ".bottom", 0, 1, 0, x0, baseY, z0);
    AddFace(base + ".back", 0, 0, 1, x0, baseY, z1);
    AddFace(base + ".left", -1, 0, 0, x0, baseY, z0);
    AddFace(base + ".right", 1, 0, 0, x1, baseY, z0);
    solids.push_back({first, PlaneCount() - first, false});
}

void CQEXSynthScene::Render(const QEXSynthIntrinsics& camera, const QEXSynthPose& pose,
                            const QEXSynthSensor& sensor, int frameIndex, QEXSynthFrame& frame) const
{
    const int nFaces = PlaneCount();
    const int nPix = camera.width * camera.height;
    frame.width = camera.width;
    frame.height = camera.height;
    // A pixel that leaves the loop early keeps these values: no depth and label 0.
    frame.depth.assign(nPix, kNoDepth);
    frame.labels.assign(nPix, 0);
    frame.planes.assign(nFaces, QEXSynthPlane());
    frame.nPlanePixels.assign(nFaces, 0);

    // Faces in the camera frame: n_c = R^T·n_w, d_c = d_w + n_w·c.
    std::vector<CameraFace> cameraFaces(nFaces);
    for (int i = 0; i < nFaces; ++i)
    {
        const Face& f = faces[i];
        CameraFace& cf = cameraFaces[i];
        for (int j = 0; j < 3; ++j)
            cf.n[j] = pose.R[0][j] * f.n[0] + pose.R[1][j] * f.n[1] + pose.R[2][j] * f.n[2];
        cf.d = f.d + Dot(f.n, pose.c);
    }
    for (const Solid& s : solids)
        for (int i = s.iFirstFace; i < s.iFirstFace + s.nFaces; ++i)
        {
            // The visible side of a room's face is its inside.
            double sign = s.bHollow ? -1.0 : 1.0;
            // The sign goes into the frame's plane and not into cameraFaces, whose normals must
            // stay outward for ClipLine. The floor's d = -1100 becomes dist = 1100 for a camera at
            // y = 0.
            QEXSynthPlane& plane = frame.planes[i];
            plane.id = i + 1;
            plane.name = faces[i].name;
            for (int j = 0; j < 3; ++j)
                plane.n[j] = sign * cameraFaces[i].n[j];
            plane.dist = sign * cameraFaces[i].d;
        }

    const double origin[3] = {0, 0, 0};
    const double projector[3] = {sensor.projectorX, 0, 0};
    const double cosMaxIncidence = std::cos(sensor.maxIncidenceDeg * kPi / 180.0);
    for (int v = 0; v < camera.height; ++v)
        for (int u = 0; u < camera.width; ++u)
        {
            const int iPix = v * camera.width + u;
            const double r[3] = {(u - camera.uc) / camera.fu, (v - camera.vc) / camera.fv, 1.0};

            // 1. Nearest hit: the entry into a solid seen from outside, the exit from a room.
            double tHit = std::numeric_limits<double>::infinity();
            int iFace = -1;
            for (const Solid& s : solids)
            {
                Clip clip = ClipLine(&cameraFaces[s.iFirstFace], s.nFaces, origin, r);
                if (clip.bMiss)
                    continue;
                if (s.bHollow)
                {
                    // A room counts just when the camera is inside it, with the entry at or behind
                    // the camera and the exit in front. Other solids need their entry in front, so
                    // a box around the camera is not hit.
                    if (clip.tEnter <= 0 && clip.tExit > 0 && clip.iExit >= 0 && clip.tExit < tHit)
                    {
                        tHit = clip.tExit;
                        iFace = s.iFirstFace + clip.iExit;
                    }
                }
                else if (clip.iEnter >= 0 && clip.tEnter > 0 && clip.tEnter < tHit)
                {
                    tHit = clip.tEnter;
                    iFace = s.iFirstFace + clip.iEnter;
                }
            }
            if (iFace < 0)
                continue;
            const double P[3] = {tHit * r[0], tHit * r[1], tHit * r[2]};

            // 2. What the sensor loses: oblique surfaces, projector shadows, random dropouts.
            if (sensor.maxIncidenceDeg > 0)
            {
                // r is not a unit vector, so its length is divided out. The absolute value lets
                // the test serve room faces too, whose outward normal points along the ray.
                double cosIncidence = std::fabs(Dot(cameraFaces[iFace].n, r)) / std::sqrt(Dot(r, r));
                if (cosIncidence < cosMaxIncidence)
                    continue;
            }
            if (sensor.bShadow)
            {
                const double D[3] = {P[0] - projector[0], P[1] - projector[1], P[2] - projector[2]};
                // Parameter tolerance of 0.05 mm along the projector ray, so the surface point itself
                // does not shadow itself.
                const double eps = 0.05 / std::sqrt(Dot(D, D));
                bool bShadowed = false;
                for (const Solid& s : solids)
                {
                    if (s.bHollow)
                        continue; // the projector and the point are both inside the room
                    Clip clip = ClipLine(&cameraFaces[s.iFirstFace], s.nFaces, projector, D);
                    // The point lies at t = 1 on this ray. A solid shadows it when the ray enters
                    // before the point, leaves beyond the projector and runs inside for longer
                    // than the tolerance. On the lit side of its own solid the entry is at 1, so
                    // the point passes; on a side turned away the ray enters earlier.
                    if (!clip.bMiss && clip.tEnter < 1.0 - eps && clip.tExit > eps &&
                        clip.tExit - clip.tEnter > eps)
                    {
                        bShadowed = true;
                        break;
                    }
                }
                if (bShadowed)
                    continue;
            }
            double offset = 0.0;
            if (sensor.noiseSigma > 0 || sensor.dropoutRate > 0)
            {
                SplitMix rng = PixelStream(sensor.seed, frameIndex, iPix);
                // Uniform lies in (0, 1], so a rate of 0 drops nothing. The draw is taken whatever
                // the rate, so changing the rate leaves the noise of surviving pixels as it was.
                if (rng.Uniform() <= sensor.dropoutRate)
                    continue;
                offset = sensor.noiseSigma * rng.Gaussian();
            }

            // 3. The disparity of the depth z = t (the ray's z component is 1).
            short d = SynthDisparity(tHit, sensor.minDepth, sensor.maxDepth, offset);
            if (d == kNoDepth)
                continue;
            // Stored after the last test, so a label stands just where there is a depth. Labels
            // have 16 bits, so plane ids must not pass 65535.
            frame.depth[iPix] = d;
            frame.labels[iPix] = static_cast<std::uint16_t>(iFace + 1);
            frame.nPlanePixels[iFace]++;
        }
}

// The order fixes the plane ids: room 1 to 6, box-left 7 to 12, box-right 13 to 18, cabinet 19 to
// 24, ramp 25 to 29. Boxes and ramp stand on the floor at y = 1100, for example 850 + 250 for
// box-left.
void BuildSampleScene(CQEXSynthScene& scene)
{
    const double roomLo[3] = {-1900, -1400, -800};
    const double roomHi[3] = {2000, 1100, 4000};
    scene.AddRoom(roomLo, roomHi);
    const double leftCentre[3] = {-850, 850, 2700}, leftHalf[3] = {300, 250, 300};
    scene.AddBox("box-left", leftCentre, leftHalf, 25.0);
    const double rightCentre[3] = {800, 925, 1900}, rightHalf[3] = {200, 175, 200};
    scene.AddBox("box-right", rightCentre, rightHalf, -30.0);
    const double cabinetCentre[3] = {1500, 500, 3750}, cabinetHalf[3] = {300, 600, 250};
    scene.AddBox("cabinet", cabinetCentre, cabinetHalf, 0.0);
    scene.AddRamp("ramp", -250, 350, 1400, 2400, 1100, 350);
}

// Frame 9 with motion stands at (108, 0, 135), turned by 5.4 degrees. Without motion the frames
// differ just in their random draws.
QEXSynthPose SamplePose(int frameIndex, bool bMotion)
{
    double k = bMotion ? frameIndex : 0;
    const double centre[3] = {12.0 * k, 0.0, 15.0 * k};
    return SynthPose(20.0, 0.6 * k, centre);
}

// Projector position and depth range keep their defaults; the projector's 75 mm matches the
// baseline in SynthCalibText, so the two should change together.
QEXSynthSensor SampleSensor()
{
    QEXSynthSensor sensor;
    sensor.noiseSigma = 0.5;
    sensor.bShadow = true;
    sensor.maxIncidenceDeg = 85.0;
    sensor.dropoutRate = 0.002;
    sensor.seed = 1;
    return sensor;
}

std::string SynthConfigText()
{
    std::string text;
    text += "% Segmira settings for the bundled synthetic sample (made by segmira-synth).\n";
    text += "% Run the program in this folder: the file names below are relative to it.\n";
    text += "VS.ImageFileName: ";
    text += std::string(kSynthDepthDir) + "/" + FrameName(0, "-D.txt") + "\n";
    text += "StereoVision.CameraFileName: ";
    text += std::string(kSynthCalibFileName) + "\n";
    text += "StereoVision.Method: KINECT\n";
    text += QEX_SHIPPED_SEGMENTATION;
    text += "end\n";
    return text;
}

std::string SynthCalibText(const QEXSynthIntrinsics& camera)
{
    // The projector, 75 mm to the right of the depth camera, stands in for the right camera: the fourth
    // column of its projection is fu times the negated baseline.
    const double baseline = 75.0;
    std::string text;
    // The two blocks differ in their heading and in the fourth column of the first row, which for
    // the right camera is -292.351 · 75, about -21926.3.
    for (int iCamera = 0; iCamera < 2; ++iCamera)
    {
        text += iCamera == 0 ? "[left camera]\n" : "[right camera]\n";
        text += "pwidth ";
        AppendInt(text, camera.width);
        text += "\npheight ";
        AppendInt(text, camera.height);
        text += "\nproj \n ";
        AppendReal(text, camera.fu);
        text += " 0 ";
        AppendReal(text, camera.uc);
        text += " ";
        AppendReal(text, iCamera == 0 ? 0.0 : -camera.fu * baseline);
        text += "\n 0 ";
        AppendReal(text, camera.fv);
        text += " ";
        AppendReal(text, camera.vc);
        text += " 0\n 0 0 1 0\n";
    }
    return text;
}

// Replaces an existing file. Binary mode keeps each line end a single newline on Windows too, so
// the bytes do not depend on the platform.
int WriteSynthText(const std::string& fileName, const std::string& text)
{
    std::FILE* pFile = std::fopen(fileName.c_str(), "wb");
    if (!pFile)
    {
        std::fprintf(stderr, "cannot write '%s': %s\n", fileName.c_str(), std::strerror(errno));
        return 1;
    }
    bool bOk = std::fwrite(text.data(), 1, text.size(), pFile) == text.size();
    // fclose stands on the left so that it runs even after a failed write; its result counts
    // because buffered text may reach the disk only then.
    bOk = (std::fclose(pFile) == 0) && bOk;
    if (!bOk)
    {
        std::fprintf(stderr, "cannot write '%s': %s\n", fileName.c_str(), std::strerror(errno));
        return 1;
    }
    return 0;
}

int WriteSynthDepthFile(const std::string& fileName, const QEXSynthFrame& frame)
{
    std::string text;
    // Room for four digits and a separator per pixel, plus the two header lines.
    text.reserve(static_cast<std::size_t>(frame.width) * frame.height * 5 + 64);
    text += "width ";
    AppendInt(text, frame.width);
    text += "\nheight ";
    AppendInt(text, frame.height);
    text += "\n";
    for (int v = 0; v < frame.height; ++v)
    {
        for (int u = 0; u < frame.width; ++u)
        {
            if (u > 0)
                text += ' ';
            AppendInt(text, frame.depth[static_cast<std::size_t>(v) * frame.width + u]);
        }
        text += '\n';
    }
    return WriteSynthText(fileName, text);
}

int WriteSynthLabelImage(const std::string& fileName, const QEXSynthFrame& frame)
{
    // A header over the frame's own label memory, without a copy. The constructor wants a
    // non-const pointer, hence the cast; imwrite just reads the pixels.
    cv::Mat labels(frame.height, frame.width, CV_16UC1, const_cast<std::uint16_t*>(frame.labels.data()));
    bool bOk = false;
    try
    {
        bOk = cv::imwrite(fileName, labels);
    }
    catch (const cv::Exception& e)
    {
        std::fprintf(stderr, "cannot write '%s': %s\n", fileName.c_str(), e.what());
        return 1;
    }
    if (!bOk)
    {
        std::fprintf(stderr, "cannot write '%s': the PNG encoder failed\n", fileName.c_str());
        return 1;
    }
    return 0;
}

// A plane that no pixel shows still gets its row, with 0 pixels. Counts are read with the index of
// planes, so both arrays must have the same length.
std::string SynthPlanesCsv(int frameIndex, const QEXSynthFrame& frame, bool bHeader)
{
    std::string text;
    if (bHeader)
        text += "frame,id,name,nx,ny,nz,dist_mm,pixels\n";
    for (std::size_t i = 0; i < frame.planes.size(); ++i)
    {
        const QEXSynthPlane& plane = frame.planes[i];
        AppendInt(text, frameIndex);
        text += ',';
        AppendInt(text, plane.id);
        text += ',';
        text += plane.name;
        for (double value : plane.n)
        {
            text += ',';
            AppendFixed(text, value, 9);
        }
        text += ',';
        AppendFixed(text, plane.dist, 6);
        text += ',';
        AppendInt(text, frame.nPlanePixels[i]);
        text += '\n';
    }
    return text;
}

int WriteSynthSample(const std::string& outDir, const QEXSynthSettings& settings)
{
    // The upper limit makes 99999 the last frame number, which still fits the five digits of the
    // file names.
    if (settings.nFrames < 1 || settings.nFrames > 100000)
    {
        std::fprintf(stderr, "the number of frames must lie between 1 and 100000 (got %d)\n",
                     settings.nFrames);
        return 1;
    }
    const std::filesystem::path root(outDir);
    const std::filesystem::path depthDir = root / kSynthDepthDir;
    const std::filesystem::path truthDir = root / kSynthTruthDir;
    if (MakeDir(root) || MakeDir(depthDir) || MakeDir(truthDir))
        return 1;

    const QEXSynthIntrinsics camera;
    if (WriteSynthText((root / kSynthCalibFileName).string(), SynthCalibText(camera)))
        return 1;
    if (settings.bConfig && WriteSynthText((root / kSynthConfigFileName).string(), SynthConfigText()))
        return 1;

    CQEXSynthScene scene;
    BuildSampleScene(scene);
    QEXSynthFrame frame;
    std::string planes;
    for (int k = 0; k < settings.nFrames; ++k)
    {
        scene.Render(camera, SamplePose(k, settings.bMotion), settings.sensor, k, frame);
        if (WriteSynthDepthFile((depthDir / FrameName(k, "-D.txt")).string(), frame) ||
            WriteSynthLabelImage((truthDir / FrameName(k, "-L.png")).string(), frame))
            return 1;
        // Rows are gathered for one file written after the last frame; a failure inside the loop
        // leaves the earlier files in place and skips the planes file.
        planes += SynthPlanesCsv(k, frame, k == 0);
    }
    return WriteSynthText((truthDir / kSynthPlanesFileName).string(), planes);
}
