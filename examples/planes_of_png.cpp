// Reads a 16-bit depth PNG in millimetres and prints its planes as CSV, one row each.
//
//   planes_of_png [--half] DEPTH.png [fx fy cx cy]
//
// --half works on the image halved (as segmira-import does by default). Without intrinsics the Kinect
// depth camera model is used. The columns are those of segmira's saved plane table without a, b, c. Exit status 0, 1 when the image cannot be
// read or the detector refuses it (the message says why).
#include <segmira/segmira.h>

#include <opencv2/imgcodecs.hpp>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>

int main(int argc, char** argv)
{
    const bool bHalf = argc > 1 && std::strcmp(argv[1], "--half") == 0;
    if (bHalf)
    {
        --argc;
        ++argv;
    }
    if (argc != 2 && argc != 6)
    {
        std::fprintf(stderr, "usage: planes_of_png [--half] DEPTH.png [fx fy cx cy]\n");
        return 2;
    }
    const cv::Mat depth = cv::imread(argv[1], cv::IMREAD_ANYDEPTH);
    if (depth.empty() || depth.type() != CV_16UC1)
    {
        std::fprintf(stderr, "planes_of_png: \"%s\" is no 16-bit depth image\n", argv[1]);
        return 1;
    }
    try
    {
        segmira::Settings settings;
        settings.width = depth.cols;
        settings.height = depth.rows;
        settings.workingSize = bHalf ? segmira::WorkingSize::Half : segmira::WorkingSize::Full;
        if (argc == 6)
        {
            settings.fx = std::atof(argv[2]);
            settings.fy = std::atof(argv[3]);
            settings.cx = std::atof(argv[4]);
            settings.cy = std::atof(argv[5]);
        }
        segmira::Detector detector(settings);
        const segmira::Result& result =
            detector.Process(depth.ptr<std::uint16_t>(0), depth.cols, depth.rows, static_cast<std::ptrdiff_t>(depth.step));
        std::printf("index,pixels,points,nx,ny,nz,distance_mm,rms_mm\n");
        for (const segmira::Plane& p : result.planes)
        {
            std::printf("%d,%d,%d,", p.index, p.pixels, p.points);
            if (p.has3D)
                std::printf("%.6f,%.6f,%.6f,%.3f,%.3f\n", p.normal[0], p.normal[1], p.normal[2], p.distance, p.rms);
            else
                std::printf(",,,,\n");
        }
    }
    catch (const std::exception& e)
    {
        std::fprintf(stderr, "planes_of_png: %s\n", e.what());
        return 1;
    }
    return 0;
}
