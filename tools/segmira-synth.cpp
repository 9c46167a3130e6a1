// segmira-synth: renders the synthetic sample scene into a folder that the program can run in.
#include "qexsynth.h"

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <system_error>

namespace
{
// The defaults quoted here are plain text, not derived from the settings, so a changed default or
// option has to be edited here as well.
const char* const kUsage =
    "Usage: segmira-synth [options] OUTDIR\n"
    "Renders a synthetic room (floor, walls, two boxes, a cabinet, a ramp) as a Kinect would see it and\n"
    "writes into OUTDIR (always the same bytes for the same options):\n"
    "  kinect-320x240.calib   stereo calibration file for the 320x240 working image\n"
    "  depth/00000-D.txt ...  depth text files of Kinect disparities, 2047 = no depth\n"
    "  truth/00000-L.png ...  plane id per pixel, 16-bit PNG, 0 = none\n"
    "  truth/planes.csv       frame,id,name,nx,ny,nz,dist_mm,pixels per plane and frame: n.P + dist = 0\n"
    "                         in the depth camera frame (mm; x right, y down, z forward), n the unit\n"
    "                         normal on the visible side, dist > 0 when the camera sees that side\n"
    "Options:\n"
    "  --frames N     number of frames (default 10)\n"
    "  --clean        exact disparities: no noise, projector shadows or dropouts (--noise still adds\n"
    "                 noise)\n"
    "  --noise SIGMA  standard deviation of the disparity noise (default 0.5)\n"
    "  --seed N       seed of the sensor's random draws (default 1)\n"
    "  --still        the camera stays in place (it drifts and turns slightly by default)\n"
    "  --config       also write Segmira.cfg for this folder\n"
    "  --help         this text\n";

// Succeeds only if the whole text is one number: "12" passes, while "12x" stops at the x, so ptr
// differs from pEnd, and an empty text gives an error code. A leading space or plus sign is
// rejected too. After "12x" the value already holds 12, so callers must not use it when this
// returns false.
template <class T> bool ParseNumber(const char* text, T& value)
{
    const char* pEnd = text + std::strlen(text);
    auto res = std::from_chars(text, pEnd, value);
    return res.ec == std::errc() && res.ptr == pEnd;
}

// Returns 2 so that main can print and leave in one statement; 2 marks a bad command line, 1 a
// failed write.
int UsageError(const char* what, const char* arg)
{
    std::fprintf(stderr, "segmira-synth: %s '%s'\n%s", what, arg, kUsage);
    return 2;
}
} // namespace

int main(int argc, char** argv)
{
    QEXSynthSettings settings;
    const char* pOutDir = nullptr;
    bool bClean = false;
    double noiseSigma = -1.0; // < 0: not given
    for (int i = 1; i < argc; ++i)
    {
        const char* arg = argv[i];
        const bool bHasValue = i + 1 < argc;
        if (!std::strcmp(arg, "--help"))
        {
            std::fputs(kUsage, stdout);
            return 0;
        }
        else if (!std::strcmp(arg, "--clean"))
        {
            bClean = true;
        }
        else if (!std::strcmp(arg, "--still"))
        {
            settings.bMotion = false;
        }
        else if (!std::strcmp(arg, "--config"))
        {
            settings.bConfig = true;
        }
        else if (!std::strcmp(arg, "--frames"))
        {
            // The index moves on only when a value exists, so the message can quote argv[i]:
            // "--frames 0" reports '0', a trailing "--frames" reports ''.
            if (!bHasValue || !ParseNumber(argv[++i], settings.nFrames) || settings.nFrames < 1 ||
                settings.nFrames > 100000)
                return UsageError("--frames needs a number from 1 to 100000, not", bHasValue ? argv[i] : "");
        }
        else if (!std::strcmp(arg, "--noise"))
        {
            // from_chars also reads "nan" as a double. Every comparison with NaN is false, so the
            // negated range test rejects it, which "< 0 || > 100" would not.
            if (!bHasValue || !ParseNumber(argv[++i], noiseSigma) || !(noiseSigma >= 0 && noiseSigma <= 100))
                return UsageError("--noise needs a number from 0 to 100, not", bHasValue ? argv[i] : "");
        }
        else if (!std::strcmp(arg, "--seed"))
        {
            if (!bHasValue || !ParseNumber(argv[++i], settings.sensor.seed))
                return UsageError("--seed needs a non-negative integer, not", bHasValue ? argv[i] : "");
        }
        else if (arg[0] == '-' && arg[1] != '\0')
        {
            return UsageError("unknown option", arg);
        }
        else if (pOutDir)
        {
            return UsageError("only one output folder, extra argument", arg);
        }
        else
        {
            pOutDir = arg;
        }
    }
    if (!pOutDir)
    {
        std::fprintf(stderr, "segmira-synth: no output folder given\n%s", kUsage);
        return 2;
    }
    // Applied after the loop so that option order doesn't matter: "--noise 2 --clean" and "--clean
    // --noise 2" both end with sigma 2. Replacing the whole sensor would also drop a given seed,
    // hence the copy.
    if (bClean)
    {
        const std::uint64_t seed = settings.sensor.seed;
        settings.sensor = QEXSynthSensor();
        settings.sensor.seed = seed;
    }
    // Must follow the reset above, which would otherwise overwrite the requested sigma.
    if (noiseSigma >= 0)
        settings.sensor.noiseSigma = noiseSigma;
    // A true result means failure here.
    if (WriteSynthSample(pOutDir, settings))
        return 1;
    std::printf("segmira-synth: %d frame%s written to %s\n", settings.nFrames,
                settings.nFrames == 1 ? "" : "s", pOutDir);
    return 0;
}
