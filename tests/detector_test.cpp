/*
 * Checks how the planar surface detector takes its settings, picks a segmentation mode and sizes
 * its work areas. Configuration text goes through the registered parameter list into the
 * detector's members, where option words become bits of configFlags. EffectiveFlags then decides
 * between those bits and the caller's, and SelectMode reduces the result to one mode. Init reads
 * the image size and disparity range through the linked stereo object, so tests set these before
 * calling it. Most tests use a fixture that links these objects but leaves Init to the test.
 */
#include "detector/qexplanarsurfacedetector.h"
#include "testutil.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{
// A detector with its parameter list, linked to depth acquisition of a w x h left camera.
struct DetectorFixture
{
    // Links the cameras and registers the parameters but doesn't call Init, so a test can still
    // change the disparity range, size or maxResidual. The memory is created first because
    // CreateParamList is handed it.
    explicit DetectorFixture(int w = 8, int h = 6)
    {
        mem0.Create(1 << 16);
        left.Width = w;
        left.Height = h;
        left.RectifiedImage.width = w;
        left.RectifiedImage.height = h;
        stereo.LeftCamera = &left;
        stereo.RightCamera = &right;
        detector.pStereoVision = &stereo;
        detector.CreateParamList(&mem0);
    }

    // Writes the text to a temporary file and loads it. The directory lives only for this call, so
    // the settings must be in the detector's members by the time it returns.
    void LoadConfig(const std::string& text)
    {
        segmira_test::TempDir dir;
        detector.paramList.Load(dir.Write("Segmira.cfg", text).c_str());
    }

    // Members are destroyed in reverse order, so the detector goes first, while the memory,
    // cameras and stereo object it points to still exist.
    CQEXMem mem0;
    CQEXCamera left;
    CQEXCamera right;
    CQEXStereoVision stereo;
    CQEXPlanarSurfaceDetector detector;
};
} // namespace

// Uses a bare detector without the fixture, so the values come from the constructor alone and
// pStereoVision is still null. The floating-point defaults are whole numbers, which makes exact
// comparison valid.
TEST(DetectorParameters, ConstructionSetsDefaults)
{
    CQEXPlanarSurfaceDetector d;
    EXPECT_EQ(d.configFlags, 0u);
    EXPECT_EQ(d.nIterations, 200);
    EXPECT_EQ(d.inlierThr, 16.0);
    EXPECT_EQ(d.maxResidual, 80.0);
    EXPECT_EQ(d.sampleStep, 5);
    EXPECT_EQ(d.minComponentSize, 1000);
    EXPECT_EQ(d.minSegmentSize, 1000);
    EXPECT_EQ(d.maxHoleDist, 5u);
    EXPECT_EQ(d.minDisparity, 0);
    EXPECT_EQ(d.maxDisparity, 2046);
    EXPECT_FALSE(d.useMinDisparity);
    EXPECT_EQ(d.uvdTol, 4);
    EXPECT_EQ(d.minTriangleFillPerc, 50);
    EXPECT_EQ(d.maxCost, 1000);
    EXPECT_EQ(d.minConvexSegmentSize, 5);
    EXPECT_EQ(d.minSampleSize, 4);
    EXPECT_EQ(d.maxSampleSize, 7);
    EXPECT_TRUE(d.pointArray.empty());
    EXPECT_EQ(d.pStereoVision, nullptr);
}

// Walks the parameter chain beside a table of names, types and option words. Both orders count, so
// a key added, moved or removed in CreateParamList needs the same change here.
TEST(DetectorParameters, RegistersItsKeysInOrderWithTheirOptionWords)
{
    DetectorFixture f;
    struct Expected
    {
        const char* name;
        int type;
        std::vector<std::pair<std::string, int>> options;
    };
    // An empty option list stands for a key that takes a number. REGION and EDGE share the bit
    // 0x200000 and so select the same mode.
    const std::vector<Expected> expected = {
        {"PSD.SegmentationType",
         QEX_PARAM_FLAGS,
         {{"3D", 0x100000}, {"REGION", 0x200000}, {"EDGE", 0x200000}, {"STRM", 0x400000}, {"WER", 0x1000000},
          {"PLANAR", 0x800000}}},
        {"PSD.Configuration", QEX_PARAM_FLAGS, {{"INTERNAL_FLAGS", 0x10000000}}},
        {"PSD.GroundPlaneDetection", QEX_PARAM_FLAGS, {{"1", 0x1}}},
        {"PSD.STRM.uvdTol", QEX_PARAM_INT, {}},
        {"PSD.STRM.MinTriangleFillPerc", QEX_PARAM_INT, {}},
        {"PSD.MinConvexSegmentSize", QEX_PARAM_INT, {}},
        {"PSD.Sample.minSampleSize", QEX_PARAM_INT, {}},
        {"PSD.Sample.maxSampleSize", QEX_PARAM_INT, {}},
        {"PSD.ConvexMesh", QEX_PARAM_FLAGS, {{"yes", 0x2000000}}},
        {"PSD.Quality", QEX_PARAM_FLAGS, {{"NOISE", 0x4000000}, {"REFINE", 0x8000000}}},
        {"PSD.WER.SignificantCost", QEX_PARAM_INT, {}},
        {"PSD.WER.SignificantRise", QEX_PARAM_INT, {}},
        {"PSD.Noise.uvdTol", QEX_PARAM_REAL, {}},
        {"PSD.Noise.MinUvdTol", QEX_PARAM_INT, {}},
        {"PSD.Noise.MergeCost", QEX_PARAM_REAL, {}},
        {"PSD.Noise.MergeRise", QEX_PARAM_REAL, {}},
        {"PSD.Refine.Tolerance", QEX_PARAM_REAL, {}},
        {"PSD.Refine.MinSize", QEX_PARAM_INT, {}},
        {"PSD.Refine.Band", QEX_PARAM_INT, {}},
        {"PSD.Refine.Outliers", QEX_PARAM_INT, {}},
        {"PSD.Refine.Join", QEX_PARAM_REAL, {}},
        {"PSD.Refine.SecondBand", QEX_PARAM_INT, {}},
        {"PSD.Refine.JoinReach", QEX_PARAM_INT, {}},
        {"PSD.Refine.Small", QEX_PARAM_INT, {}},
        {"PSD.Refine.SmallTolerance", QEX_PARAM_REAL, {}},
        {"PSD.CompactPoints", QEX_PARAM_INT, {}},
        {"PSD.Refine.Border", QEX_PARAM_INT, {}},
        {"PSD.Refine.BorderMargin", QEX_PARAM_REAL, {}},
        {"PSD.Refine.Peel", QEX_PARAM_INT, {}},
        {"PSD.Refine.PeelThreshold", QEX_PARAM_REAL, {}},
        {"PSD.Refine.PeelBlocks", QEX_PARAM_INT, {}},
        {"PSD.Refine.Across", QEX_PARAM_INT, {}},
        {"PSD.Refine.JoinSpread", QEX_PARAM_REAL, {}},
        {"PSD.Refine.Spikes", QEX_PARAM_REAL, {}},
    };
    std::size_t i = 0;
    for (QEXChainElement* e = f.detector.paramList.parameters.pFirst; e; e = e->pNext, ++i)
    {
        // Stops the test before expected[i] is read past its end when the chain has more keys than
        // the table. The count after the loop catches the opposite case, a chain that ends too
        // soon.
        ASSERT_LT(i, expected.size());
        const QEXParameter* p = static_cast<const QEXParameter*>(e->Record());
        SCOPED_TRACE(expected[i].name);
        EXPECT_STREQ(p->name, expected[i].name);
        EXPECT_EQ(p->type, expected[i].type);
        std::vector<std::pair<std::string, int>> options;
        // Keys without option words may have no option chain at all, so the pointer is tested
        // first and the list stays empty.
        if (p->pOptions)
            for (QEXChainElement* o = p->pOptions->pFirst; o; o = o->pNext)
            {
                const QEXOption* option = static_cast<const QEXOption*>(o->Record());
                options.emplace_back(option->word, option->value);
            }
        EXPECT_EQ(options, expected[i].options);
    }
    EXPECT_EQ(i, expected.size());
}

// Repeated keys add their bits rather than replace them: STRM, PLANAR and WER give 0x400000 +
// 0x800000 + 0x1000000 = 0x1c00000. Words are matched with their case, so "strm" sets nothing, as
// does an unlisted word such as "no". The closing "end" may be left out.
TEST(DetectorParameters, ConfigurationWordsSetFlagBits)
{
    struct Case
    {
        const char* text;
        unsigned flags;
    };
    const Case cases[] = {
        {"VS.ImageFileName: x.txt\nend\n", 0u},
        {"PSD.SegmentationType: STRM\nPSD.Configuration: INTERNAL_FLAGS\nend\n", 0x10400000u},
        {"PSD.SegmentationType: EDGE\n", 0x200000u},
        {"PSD.SegmentationType: REGION\n", 0x200000u},
        {"PSD.SegmentationType: STRM\nPSD.SegmentationType: PLANAR\nPSD.SegmentationType: WER\n", 0x1c00000u},
        {"PSD.GroundPlaneDetection: 1\nPSD.ConvexMesh: yes\n", 0x2000001u},
        {"PSD.Quality: NOISE\nPSD.Quality: REFINE\n", 0xc000000u},
        {"PSD.SegmentationType: strm\nPSD.ConvexMesh: no\n", 0u},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.text);
        // Flags accumulate in configFlags, so each case needs a new detector.
        DetectorFixture f;
        f.LoadConfig(c.text);
        EXPECT_EQ(f.detector.configFlags, c.flags);
    }
}

// Each number differs from its constructor default, so a key that isn't stored shows up. Number
// keys must also leave configFlags at 0.
TEST(DetectorParameters, IntegerKeysAreStored)
{
    DetectorFixture f;
    f.LoadConfig("PSD.STRM.uvdTol: 6\nPSD.STRM.MinTriangleFillPerc: 30\nPSD.MinConvexSegmentSize: 11\n"
                 "PSD.Sample.minSampleSize: 9\nPSD.Sample.maxSampleSize: 12\nend\n");
    EXPECT_EQ(f.detector.uvdTol, 6);
    EXPECT_EQ(f.detector.minTriangleFillPerc, 30);
    EXPECT_EQ(f.detector.minConvexSegmentSize, 11);
    EXPECT_EQ(f.detector.minSampleSize, 9);
    EXPECT_EQ(f.detector.maxSampleSize, 12);
    EXPECT_EQ(f.detector.configFlags, 0u);
}

// Without a configuration the merge limits equal the fixed constants. With one, each key reaches
// its own member; the fractions 1.5, 2.5, 0.5 and 3.5 would show a value cut to an integer on the
// way.
TEST(DetectorParameters, MergeCutAndRefinementKeysAreStoredAndDefaultToTheFixedCut)
{
    DetectorFixture plain;
    EXPECT_EQ(plain.detector.mergeSignificantCost, QEX_MERGE_SIGNIFICANT_COST);
    EXPECT_EQ(plain.detector.mergeSignificantRise, QEX_MERGE_SIGNIFICANT_RISE);

    DetectorFixture f;
    f.LoadConfig("PSD.WER.SignificantCost: 25\nPSD.WER.SignificantRise: 7\nPSD.Noise.uvdTol: 1.5\n"
                 "PSD.Noise.MergeCost: 2.5\nPSD.Noise.MergeRise: 0.5\nPSD.Refine.Tolerance: 3.5\n"
                 "PSD.Refine.MinSize: 90\nPSD.Refine.Band: 3\nend\n");
    EXPECT_EQ(f.detector.mergeSignificantCost, 25);
    EXPECT_EQ(f.detector.mergeSignificantRise, 7);
    EXPECT_DOUBLE_EQ(f.detector.noiseUvdTol, 1.5);
    EXPECT_DOUBLE_EQ(f.detector.noiseMergeCost, 2.5);
    EXPECT_DOUBLE_EQ(f.detector.noiseMergeRise, 0.5);
    EXPECT_DOUBLE_EQ(f.detector.refineTolerance, 3.5);
    EXPECT_EQ(f.detector.refineMinSize, 90);
    EXPECT_EQ(f.detector.refineBand, 3);

    // "nan" and "inf" must not replace a setting. The comparison is with the untouched detector,
    // so this test needs no change when a default does.
    DetectorFixture notFinite;
    notFinite.LoadConfig("PSD.Refine.Tolerance: nan\nPSD.Noise.MergeCost: inf\nend\n");
    EXPECT_DOUBLE_EQ(notFinite.detector.refineTolerance, plain.detector.refineTolerance);
    EXPECT_DOUBLE_EQ(notFinite.detector.noiseMergeCost, plain.detector.noiseMergeCost);
}

// configFlags asks for STRM here, but without the INTERNAL_FLAGS bit it has no effect: the
// caller's flags come back unchanged and select the 3D mode.
TEST(DetectorFlags, CallerFlagsUsedWithoutInternalFlags)
{
    CQEXPlanarSurfaceDetector d;
    d.configFlags = QEX_PSD_MODE_STRM | QEX_PSD_STRM_PLANAR;
    EXPECT_EQ(d.EffectiveFlags(QEX_PSD_MAIN_LOOP_FLAGS), QEX_PSD_MAIN_LOOP_FLAGS);
    EXPECT_EQ(CQEXPlanarSurfaceDetector::SelectMode(d.EffectiveFlags(QEX_PSD_MAIN_LOOP_FLAGS)), QEX_PSD_MODE_3D);
}

// With the INTERNAL_FLAGS bit set, configFlags replaces the caller's flags entirely instead of
// being combined with them. The bit itself stays in the result: 0x10000000 + 0x400000 =
// 0x10400000.
TEST(DetectorFlags, InternalFlagsReplaceCallerFlags)
{
    CQEXPlanarSurfaceDetector d;
    d.configFlags = QEX_PSD_INTERNAL_FLAGS | QEX_PSD_MODE_STRM;
    EXPECT_EQ(d.EffectiveFlags(QEX_PSD_MAIN_LOOP_FLAGS), 0x10400000u);
    EXPECT_EQ(CQEXPlanarSurfaceDetector::SelectMode(d.EffectiveFlags(QEX_PSD_MAIN_LOOP_FLAGS)), QEX_PSD_MODE_STRM);
}

TEST(DetectorFlags, FirstModeInOrderThreeDRegionStrmIsChosen)
{
    struct Case
    {
        unsigned flags;
        unsigned mode;
    };
    // Just 0x100000, 0x200000 and 0x400000 count as modes, and the first one set in that order
    // wins. The second case has other bits only and gives 0, while 0x156106 contains 0x100000
    // among bits that SelectMode ignores.
    const Case cases[] = {
        {0x0, 0},
        {0x10000000 | 0x2000000 | 0x800000, 0},
        {0x100000, 0x100000},
        {0x100000 | 0x200000 | 0x400000, 0x100000},
        {0x200000 | 0x400000, 0x200000},
        {0x400000, 0x400000},
        {0x156106, 0x100000},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.flags);
        EXPECT_EQ(CQEXPlanarSurfaceDetector::SelectMode(c.flags), c.mode);
    }
}

// A fresh detector has configFlags 0, so the flags passed to Segment apply, and 0x2, 0x4 and 0x100
// hold no mode bit. Segment must then return without adding or removing records.
TEST(DetectorFlags, SegmentWithoutModeBitLeavesClassesAlone)
{
    DetectorFixture f;
    f.detector.Init();
    CQEXMem mem;
    mem.Create(4096);
    CQEXC2D regions;
    regions.pMem = &mem;
    regions.Init();
    static const CQEX2DRegion2 prototype;
    prototype.NewIn(&regions);
    // The same class is passed for all three arguments, so a change made through any one of them
    // shows in the single count below.
    f.detector.Segment(&regions, &regions, &regions, &mem, 0x2 | 0x4 | 0x100);
    EXPECT_EQ(regions.Chain.count, 1);
}

TEST(DetectorInit, TakesSizeAndNeighbourOffsetsFromLeftCamera)
{
    DetectorFixture f(8, 6);
    f.detector.Init();
    EXPECT_EQ(f.detector.width, 8);
    EXPECT_EQ(f.detector.height, 6);
    // Offsets into a row-major image 8 wide: right, down, left, up, then the diagonals. Down-right
    // is 8 + 1 = 9, down-left 8 - 1 = 7, up-left -9 and up-right -7. They hold for this width
    // only, so Init has to set them again for a new one.
    const int expected[8] = {1, 8, -1, -8, 9, 7, -9, -7};
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(f.detector.neighbourOffset[i], expected[i]) << i;
}

TEST(DetectorInit, SizesEveryWorkArea)
{
    DetectorFixture f(8, 6);
    // Has to be set before Init, which takes the size of the refinement queue from it.
    f.stereo.DisparityRange = 64;
    f.detector.Init();
    // One element for each pixel, 8 * 6. The row tables have one for each of the 6 rows instead.
    const std::size_t n = 48;
    const CQEXPlanarSurfaceDetector& d = f.detector;
    EXPECT_EQ(d.pointArray.size(), n);
    EXPECT_EQ(d.pointMap.size(), n);
    EXPECT_EQ(d.scoreList.size(), n);
    EXPECT_EQ(d.pointList.size(), n);
    EXPECT_EQ(d.labelMap.size(), n);
    EXPECT_EQ(d.labelTemplate.size(), n);
    EXPECT_EQ(d.queue.size(), n);
    EXPECT_EQ(d.refineNodes.size(), n);
    EXPECT_EQ(d.vertexMarks.size(), n);
    EXPECT_EQ(d.triangleMap.size(), n);
    EXPECT_EQ(d.rowFirst.size(), 6u);
    EXPECT_EQ(d.rowLast.size(), 6u);
    EXPECT_EQ(d.refineQueue.size, 64);
}

// Init for some modes: the point areas always, each mode's own areas only when asked for.
TEST(DetectorInit, SizesOnlyTheAreasOfTheGivenModes)
{
    // A set of modes and the groups of areas Init must make for it. The groups overlap: 3D needs
    // the sampling areas too, and REGION needs those alone.
    struct Case
    {
        unsigned modes;
        bool b3D;       // label map, template, queue, point list
        bool bSampling; // score list, histogram
        bool bSTRM;     // mesh and refinement areas
    };
    const Case cases[] = {
        {QEX_PSD_MODE_3D, true, true, false},
        {QEX_PSD_MODE_REGION, false, true, false},
        {QEX_PSD_MODE_STRM, false, false, true},
        {QEX_PSD_ALL_MODES, true, true, true},
        {0u, false, false, false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.modes);
        DetectorFixture f(8, 6);
        f.stereo.DisparityRange = 64;
        // Preparing every mode first fills all the areas, so those the second call doesn't ask for
        // must really be given up to pass.
        f.detector.Init(QEX_PSD_ALL_MODES);
        f.detector.Init(c.modes); // a second Init releases what the first made
        const CQEXPlanarSurfaceDetector& d = f.detector;
        const std::size_t n = 48;
        EXPECT_EQ(d.preparedModes, c.modes);
        EXPECT_EQ(d.pointArray.size(), n);
        EXPECT_EQ(d.pointMap.size(), n);
        EXPECT_EQ(d.pointDisparity.size(), n);
        EXPECT_EQ(d.labelMap.size(), c.b3D ? n : 0u);
        EXPECT_EQ(d.labelTemplate.size(), c.b3D ? n : 0u);
        EXPECT_EQ(d.queue.size(), c.b3D ? n : 0u);
        EXPECT_EQ(d.pointList.size(), c.b3D ? n : 0u);
        EXPECT_EQ(d.scoreList.size(), c.bSampling ? n : 0u);
        // The 80 counters follow from the default maxResidual of 80.0, not from the image size.
        EXPECT_EQ(d.histogram.size(), c.bSampling ? 80u : 0u);
        EXPECT_EQ(d.triangleMap.size(), c.bSTRM ? n : 0u);
        EXPECT_EQ(d.refineNodes.size(), c.bSTRM ? n : 0u);
        EXPECT_EQ(d.vertexMarks.size(), c.bSTRM ? n : 0u);
        EXPECT_EQ(d.planarLabels.size(), c.bSTRM ? n : 0u);
        EXPECT_EQ(d.rowFirst.size(), c.bSTRM ? 6u : 0u);
        EXPECT_EQ(d.refineQueue.size, c.bSTRM ? 64 : 0);
        // Clearing a vector would give size 0 but keep its memory. Equal capacity and size show
        // that the memory has been given back.
        EXPECT_EQ(d.labelMap.capacity(), d.labelMap.size());
    }
}

// The number of bins is maxResidual rounded to the nearest integer: 79.5 gives 80, 79.4 gives 79,
// and 0.2 gives 0, an empty histogram. maxResidual has to be set before Init, which fixes the
// size.
TEST(DetectorInit, HistogramHasOneCounterPerBin)
{
    struct Case
    {
        double maxResidual;
        std::size_t bins;
    };
    const Case cases[] = {{80.0, 80}, {79.5, 80}, {79.4, 79}, {0.2, 0}};
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.maxResidual);
        DetectorFixture f;
        f.detector.maxResidual = c.maxResidual;
        f.detector.Init();
        EXPECT_EQ(f.detector.histogram.size(), c.bins);
    }
}

TEST(DetectorInit, LabelTemplateMarksImageFrame)
{
    DetectorFixture f(4, 3);
    f.detector.Init();
    // The same as 0xFEFEFEFE, so it differs from the -1 of the free pixels. In a 4 x 3 image the
    // frame leaves (4 - 2) * (3 - 2) = 2 free pixels, at indices 5 and 6.
    const int B = -16843010;
    const std::vector<int> expected = {B, B, B, B, B, -1, -1, B, B, B, B, B};
    EXPECT_EQ(f.detector.labelTemplate, expected);
    EXPECT_EQ(QEX_LABEL_BORDER, B);
}

TEST(DetectorInit, SecondInitReplacesAreasForNewSize)
{
    DetectorFixture f(4, 3);
    f.detector.Init();
    // Only the size of the rectified image changes while left.Width and left.Height keep 4 and 3,
    // so the 25 elements expected below show which one Init reads.
    f.left.RectifiedImage.width = 5;
    f.left.RectifiedImage.height = 5;
    f.detector.Init();
    EXPECT_EQ(f.detector.pointArray.size(), 25u);
    // In the 5 x 5 image index 12 is the centre, row 2 and column 2. Index 5 is now the start of
    // row 1 and so on the frame, though it was a free pixel at width 4; a template left from the
    // first Init would fail here.
    EXPECT_EQ(f.detector.labelTemplate[12], -1);
    EXPECT_EQ(f.detector.labelTemplate[5], QEX_LABEL_BORDER);
}

// An image of 0 x 0 has no pixels and no frame to mark, so Init must finish with empty areas and
// not write any border labels.
TEST(DetectorInit, UnusableSizeGivesEmptyAreas)
{
    DetectorFixture f(0, 0);
    f.detector.Init();
    EXPECT_EQ(f.detector.width, 0);
    EXPECT_TRUE(f.detector.pointArray.empty());
    EXPECT_TRUE(f.detector.labelTemplate.empty());
}
