#include "qexpcsvs.h"

#include "camera/qexmath.h"
#include "config/qexconfigcheck.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>

namespace
{
// Bytes of the vision system's parameter pool.
constexpr int kParamPoolSize = 1000000;

// A configured pool size within the accepted range; otherwise a message naming the file and the key.
bool CheckPoolSize(const char* configFileName, const char* key, int size)
{
    if (size >= QEX_MIN_POOL_SIZE && size <= QEX_MAX_POOL_SIZE)
        return true;
    std::fprintf(stderr,
                 "Segmira: configuration file \"%s\": \"%s\" is %d bytes; it must lie between %d and %d\n",
                 configFileName, key, size, QEX_MIN_POOL_SIZE, QEX_MAX_POOL_SIZE);
    return false;
}

// A relative file name from the configuration file, made relative to that file's folder; absolute
// names, and names from a file in the working directory, stay as they are.
void ResolveAgainstConfig(const char* configFileName, char*& pName)
{
    if (!configFileName || !pName || !*pName)
        return;
    const std::filesystem::path name(pName);
    const std::filesystem::path folder = std::filesystem::path(configFileName).parent_path();
    if (name.is_absolute() || folder.empty())
        return;
    const std::string resolved = (folder / name).string();
    char* pResolved = static_cast<char*>(std::malloc(resolved.size() + 1));
    if (!pResolved)
        return;
    std::memcpy(pResolved, resolved.c_str(), resolved.size() + 1);
    std::free(pName);
    pName = pResolved;
}

// What the reader passes over in silence (damaged lines, unknown keys and words), before anything
// can stop the start-up: the keys of depth acquisition and the detector come from scratch objects.
void ReportConfigProblems(const char* configFileName, CQEXParameterList& visionList)
{
    ReportConfigFormat(configFileName, stderr);
    CQEXMem mem;
    mem.Create(1 << 16);
    auto pStereo = std::make_unique<CQEXStereoVision>();
    pStereo->CreateParamList(&mem);
    auto pDetector = std::make_unique<CQEXPlanarSurfaceDetector>();
    pDetector->CreateParamList(&mem);
    CQEXParameterList* lists[] = {&visionList, &pStereo->paramList, &pDetector->paramList};
    ReportConfigValues(configFileName, lists, 3, stderr);
}
} // namespace

CQEXVisionSystem::~CQEXVisionSystem()
{
    AImage.Clear();
    pTimer.reset();
    std::free(ImageFileName);
    ImageFileName = nullptr;
}

void CQEXVisionSystem::CreateParamList()
{
    ParamMem.Create(kParamPoolSize);
    ParamList.pMem = &ParamMem;
    ParamList.Init();
    ParamList.AddParam("VS.Mem0Size", QEX_PARAM_INT, &Mem0Size);
    ParamList.AddParam("VS.MemSize", QEX_PARAM_INT, &MemSize);
    ParamList.AddParam("VS.Mem2Size", QEX_PARAM_INT, &Mem2Size);
    ParamList.AddParam("VS.MCMemSize", QEX_PARAM_INT, &MCMemSize);
    ParamList.AddParam("VS.ImageFileName", QEX_PARAM_STRING, &ImageFileName);
}

int CQEXVisionSystem::Init(const char* configFileName)
{
    InitTables();

    if (configFileName)
    {
        if (std::FILE* f = std::fopen(configFileName, "r"))
            std::fclose(f);
        else
            std::fprintf(stderr,
                         "Segmira: configuration file \"%s\" cannot be read; using the default settings\n",
                         configFileName);
    }
    // Messages name the source of a setting; the built-in settings have no file.
    const char* source = configFileName ? configFileName : "built-in settings";
    const auto load = [&](CQEXParameterList& list)
    {
        if (configFileName)
            list.Load(configFileName);
        list.LoadText(SettingsText.c_str());
    };
    load(ParamList);
    ResolveAgainstConfig(configFileName, ImageFileName);

    // The pools are created only now, so that their configured sizes apply.
    if (!CheckPoolSize(source, "VS.Mem0Size", Mem0Size) || !CheckPoolSize(source, "VS.MemSize", MemSize) ||
        !CheckPoolSize(source, "VS.Mem2Size", Mem2Size) || !CheckPoolSize(source, "VS.MCMemSize", MCMemSize))
        return 1;
    Mem0.Create(Mem0Size);
    Mem.Create(MemSize);
    Mem2.Create(Mem2Size);
    MCMem[0].Create(MCMemSize);
    MCMem[1].Create(MCMemSize);
    iMCMem = 0;

    // The calibration bit is on before the list is read; a flags setting can only add bits.
    StereoVision.Method = QEX_SVS_WARP;
    StereoVision.CreateParamList(&Mem0);
    load(StereoVision.paramList);
    ResolveAgainstConfig(configFileName, StereoVision.CameraFileName);
    StereoVision.pMem = &Mem;
    StereoVision.pMem2 = &Mem2;
    StereoVision.LeftCamera = &LeftCamera;
    StereoVision.RightCamera = &RightCamera;
    const bool bCameraSize = !StereoVision.CameraFileName && CameraWidth > 0 && CameraHeight > 0;
    if ((bCameraSize ? StereoVision.SetCameras(CameraWidth, CameraHeight)
                     : StereoVision.LoadCameraFile(StereoVision.CameraFileName)) != 0 ||
        StereoVision.Init() != 0)
        return 1;

    AImage.Mem = &Mem;
    AImage.Mem2 = &Mem2;
    AImage.pLeftCamera = &LeftCamera;
    AImage.pRightCamera = &RightCamera;
    AImage.Init();

    if (!pTimer)
        pTimer = std::make_unique<CQEXTimer>();
    return 0;
}

CQEXPCSVS::~CQEXPCSVS()
{
    AImage.Clear();
    Detector.pTriangulator = nullptr;
    pTriangulator.reset();
}

void CQEXPCSVS::CreateParamList()
{
    CQEXVisionSystem::CreateParamList();
    ParamList.AddParam("Segmentation.Convex.Thr", QEX_PARAM_INT, &ConvexThr);
}

int CQEXPCSVS::Init(const char* configFileName)
{
    if (configFileName)
        ReportConfigProblems(configFileName, ParamList);
    // Unlike a start-up that carries on regardless, a failed base start-up stops here: the detector
    // would otherwise be sized from a camera that was never filled.
    if (int result = CQEXVisionSystem::Init(configFileName))
        return result;

    pTriangulator = std::make_unique<QEXTriangulation>();

    Detector.pStereoVision = &StereoVision;
    Detector.pAImage = &AImage;
    Detector.pFrameMem = &Mem;
    Detector.pScratchMem = &Mem2;
    Detector.CreateParamList(&Mem0);
    // Compact point records unless the configuration says otherwise: the program reads no record
    // field that they leave out.
    Detector.compactPoints = 1;
    Detector.pTimer = pTimer.get();
    if (configFileName)
        Detector.paramList.Load(configFileName);
    Detector.paramList.LoadText(SettingsText.c_str());
    Detector.Init();

    pTriangulator->width = LeftCamera.Width;
    pTriangulator->height = LeftCamera.Height;
    pTriangulator->Init();
    Detector.pTriangulator = pTriangulator.get();
    return 0;
}
