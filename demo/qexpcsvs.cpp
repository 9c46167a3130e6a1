#include "qexpcsvs.h"

#include "camera/qexmath.h"
#include "config/qexconfigcheck.h"

#include <cstdio>
#include <cstdlib>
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

    if (std::FILE* f = std::fopen(configFileName, "r"))
        std::fclose(f);
    else
        std::fprintf(stderr,
                     "Segmira: configuration file \"%s\" cannot be read; using the default settings\n",
                     configFileName);
    ParamList.Load(configFileName);

    // The pools are created only now, so that their configured sizes apply.
    if (!CheckPoolSize(configFileName, "VS.Mem0Size", Mem0Size) ||
        !CheckPoolSize(configFileName, "VS.MemSize", MemSize) ||
        !CheckPoolSize(configFileName, "VS.Mem2Size", Mem2Size) ||
        !CheckPoolSize(configFileName, "VS.MCMemSize", MCMemSize))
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
    StereoVision.paramList.Load(configFileName);
    StereoVision.pMem = &Mem;
    StereoVision.pMem2 = &Mem2;
    StereoVision.LeftCamera = &LeftCamera;
    StereoVision.RightCamera = &RightCamera;
    if (StereoVision.LoadCameraFile(StereoVision.CameraFileName) != 0 || StereoVision.Init() != 0)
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
    Detector.pTimer = pTimer.get();
    Detector.paramList.Load(configFileName);
    Detector.Init();

    pTriangulator->width = LeftCamera.Width;
    pTriangulator->height = LeftCamera.Height;
    pTriangulator->Init();
    Detector.pTriangulator = pTriangulator.get();
    return 0;
}
