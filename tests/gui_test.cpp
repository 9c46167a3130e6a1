/*
 * Checks the drawing code on small inputs whose result can be worked out by hand. The mesh tests
 * link two triangles by hand, draw them into a figure and read the lines back from its display
 * list as sorted pixel-index pairs, so the order and direction of drawing do not matter. The
 * figure tests share a fixture that opens a figure named "test" before the test body runs. The
 * message tests compare the last shown image with one built through cv::putText. The remaining
 * tests draw vectors or zoom pixels straight into small cv::Mat images, without a figure.
 */
#include "qexgui.h"

#include "mem/qexmem.h"
#include "mesh/qexmesh.h"
#include "object/qexobject.h"

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <deque>
#include <utility>
#include <vector>

namespace
{
// Row length that turns a pixel (x, y) into the index y * 10 + x: (5, 1) gives 15.
constexpr int kWidth = 10;
constexpr double kPi = 3.14159265358979323846;

// Two triangles of a 10-pixel-wide image sharing the edge B-D:
//
//   A(1,1) ------ B(5,1)        pixel indices A 11, B 15, C 55, D 51
//     |  T1     /   |
//     |      /      |
//     |   /     T2  |
//   D(1,5) ------ C(5,5)
//
// Half-edges are linked as the mesh records require: rings sorted by angle, twins, and each edge's
// face the one between it and the next edge of its ring.
class TwoTriangles
{
  public:
    // The order matters: all half-edges must exist before the rings are linked, and all rings
    // before the faces are assigned, because a face depends on an edge's ring successor. The face
    // list holds pointers to this object's own members, so the object must stay where it was
    // built.
    TwoTriangles()
    {
        AddEdge(A, B);
        AddEdge(B, D);
        AddEdge(D, A);
        AddEdge(B, C);
        AddEdge(C, D);
        for (int vertex : {A, B, C, D})
            LinkRing(vertex);
        for (QEXEdge& e : edges)
        {
            e.pTriangle = nullptr;
            // Angle from this edge to the next one in its ring, brought into 0 to 2 pi. The 4 pi
            // keeps the dividend positive, since fmod keeps its sign. At B the ring is BC (pi/2),
            // BD (3 pi/4), BA (pi). BC to BD gives pi/4, inside T2, while BA back to BC gives 3
            // pi/2.
            const double wedge = std::fmod(Angle(*e.pNext) - Angle(e) + 4 * kPi, 2 * kPi);
            // A wedge of pi or more is the open side of the outline, so that edge keeps a null
            // face.
            if (wedge < kPi)
                e.pTriangle = FaceOf(e.iPix, Dest(e), Dest(*e.pNext));
        }
        // The starting edge must have its own triangle as face: AB borders T1, and CD borders T2.
        // The opposite half DC has no face, as its wedge lies outside the mesh.
        t1.pEdge = Find(A, B);
        t2.pEdge = Find(C, D);
        pool.Create(4096);
        faces.pMem = &pool;
        faces.Add(&t1);
        faces.Add(&t2);
    }

    // Finds the half-edge by origin and destination, so Find(B, D) and Find(D, B) are different
    // records. Null if the two corners are not joined.
    QEXEdge* Find(int from, int to)
    {
        for (QEXEdge& e : edges)
            if (e.iPix == from && Dest(e) == to)
                return &e;
        return nullptr;
    }

    static constexpr int A = 1 * kWidth + 1;
    static constexpr int B = 1 * kWidth + 5;
    static constexpr int C = 5 * kWidth + 5;
    static constexpr int D = 5 * kWidth + 1;

    CQEX2DRegion2 t1;
    CQEX2DRegion2 t2;
    CQEXMem pool;
    CQEXMPtrChain faces;

  private:
    static int Dest(const QEXEdge& e) { return e.iPix + e.dv * kWidth + e.du; }
    static double Angle(const QEXEdge& e) { return std::atan2(e.dv, e.du); }

    // Compares the corners as sorted sets, so the triangle is found from whichever corner the ring
    // is being walked. Null when the three corners form neither triangle.
    CQEX2DRegion2* FaceOf(int p, int q, int r)
    {
        auto has = [](std::vector<int> corners, int x, int y, int z)
        {
            std::sort(corners.begin(), corners.end());
            std::vector<int> want = {x, y, z};
            std::sort(want.begin(), want.end());
            return corners == want;
        };
        if (has({A, B, D}, p, q, r))
            return &t1;
        if (has({B, C, D}, p, q, r))
            return &t2;
        return nullptr;
    }

    // Adds both halves of an edge, each the other's twin with the opposite step. From B (15) to D
    // (51) the step is du = 1 - 5 = -4, dv = 5 - 1 = 4, and Dest turns it back into 15 + 40 - 4 =
    // 51.
    void AddEdge(int from, int to)
    {
        QEXEdge& e = edges.emplace_back();
        QEXEdge& t = edges.emplace_back();
        e = QEXEdge{};
        t = QEXEdge{};
        e.iPix = from;
        t.iPix = to;
        e.du = to % kWidth - from % kWidth;
        e.dv = to / kWidth - from / kWidth;
        t.du = -e.du;
        t.dv = -e.dv;
        e.pTwin = &t;
        t.pTwin = &e;
    }

    void LinkRing(int vertex)
    {
        std::vector<QEXEdge*> ring;
        for (QEXEdge& e : edges)
            if (e.iPix == vertex)
                ring.push_back(&e);
        std::sort(ring.begin(), ring.end(),
                  [](const QEXEdge* x, const QEXEdge* y) { return Angle(*x) < Angle(*y); });
        for (std::size_t i = 0; i < ring.size(); ++i)
        {
            // The modulo closes the ring: the last edge's successor is the first, and the first
            // edge's predecessor is the last.
            ring[i]->pNext = ring[(i + 1) % ring.size()];
            ring[(i + 1) % ring.size()]->pPrev = ring[i];
        }
    }

    std::deque<QEXEdge> edges; // stable addresses while edges are added
};

constexpr unsigned char kGreen[3] = {0, 255, 0};

// The drawn lines as unordered pairs of pixel indices, read back from the figure's display vectors.
std::vector<std::pair<int, int>> DrawnEdges(CQEXFigure& figure)
{
    std::vector<std::pair<int, int>> lines;
    for (QEXChainElement* e = figure.displayVectors.pFirst; e; e = e->pNext)
    {
        const auto* pVector = static_cast<const CQEXDisplayVector*>(e->Record());
        EXPECT_EQ(pVector->points.count, 2);
        const auto* p0 = reinterpret_cast<const QEXDisplayPoint*>(pVector->points.pFirst + 1);
        const auto* p1 = reinterpret_cast<const QEXDisplayPoint*>(pVector->points.pFirst->pNext + 1);
        // Display points are in half-pixels, so integer halving gives the pixel: a coordinate of 2
        // or 3 becomes 1, and (1, 1) becomes index 11.
        const int i = (p0->y / 2) * kWidth + p0->x / 2;
        const int j = (p1->y / 2) * kWidth + p1->x / 2;
        lines.emplace_back(std::min(i, j), std::max(i, j));
    }
    std::sort(lines.begin(), lines.end());
    return lines;
}

class GuiFigureTest : public ::testing::Test
{
  protected:
    GuiFigureTest()
    {
        // The pool is created before the GUI is pointed at it, and is declared before the GUI so
        // that it is destroyed after it.
        mem0.Create(1 << 16);
        gui.pMem = &mem0;
        gui.bWindows = 0;
        gui.Init();
        pFigure = gui.OpenFigure("test", 1 << 16);
    }

    CQEXMem mem0;
    CQEXGUI gui;
    CQEXFigure* pFigure = nullptr;
};

using Edges = std::vector<std::pair<int, int>>;

// The same lines as DrawnEdges lists them: each pair ordered, the list sorted.
Edges Normal(Edges lines)
{
    for (auto& line : lines)
        if (line.first > line.second)
            std::swap(line.first, line.second);
    std::sort(lines.begin(), lines.end());
    return lines;
}
constexpr int A = TwoTriangles::A;
constexpr int B = TwoTriangles::B;
constexpr int C = TwoTriangles::C;
constexpr int D = TwoTriangles::D;
} // namespace

// The two triangles have six sides between them but five lines are expected. A second B-D would
// show up, because the list keeps duplicates.
TEST_F(GuiFigureTest, SharedEdgeIsDrawnOnce)
{
    TwoTriangles mesh;
    DrawSegments(pFigure, mesh.faces, kWidth, kGreen, 1, 0, 0);
    EXPECT_EQ(DrawnEdges(*pFigure), Normal(Edges{{A, B}, {A, D}, {B, C}, {B, D}, {D, C}}));
}

TEST_F(GuiFigureTest, EdgeTowardsInvalidFaceIsDrawnWhateverTheIndices)
{
    // T2 meets the shared edge with origin B (15) below D (51), so it leaves it to T1 while T1 is valid.
    TwoTriangles mesh;
    DrawFaceEdges(pFigure, mesh.t2.pEdge, kWidth, kGreen, 1, 0, 0);
    EXPECT_EQ(DrawnEdges(*pFigure), Normal(Edges{{B, C}, {D, C}}));

    // Without clearing, the lines of the first draw would still be in the list and be counted with
    // the second.
    pFigure->Clear();
    mesh.t1.flags |= QEX_TRIANGLE_INVALID;
    DrawFaceEdges(pFigure, mesh.t2.pEdge, kWidth, kGreen, 1, 0, 0);
    EXPECT_EQ(DrawnEdges(*pFigure), Normal(Edges{{B, C}, {B, D}, {D, C}}));
}

// With T2 invalid, its own sides BC and DC disappear, but BD must stay as a side of T1.
TEST_F(GuiFigureTest, InvalidFacesAreNotDrawn)
{
    TwoTriangles mesh;
    mesh.t2.flags |= QEX_TRIANGLE_INVALID;
    DrawSegments(pFigure, mesh.faces, kWidth, kGreen, 1, 0, 0);
    EXPECT_EQ(DrawnEdges(*pFigure), Normal(Edges{{A, B}, {A, D}, {B, D}}));
}

TEST_F(GuiFigureTest, MaskSelectsMarkedEdges)
{
    TwoTriangles mesh;
    // Both halves are marked, so the result does not depend on which half the drawing looks at.
    mesh.Find(B, D)->flags |= QEX_EDGE_BOUNDARY;
    mesh.Find(D, B)->flags |= QEX_EDGE_BOUNDARY;
    DrawSegments(pFigure, mesh.faces, kWidth, kGreen, 2, QEX_EDGE_BOUNDARY, QEX_EDGE_BOUNDARY);
    EXPECT_EQ(DrawnEdges(*pFigure), Normal(Edges{{B, D}}));
}

TEST_F(GuiFigureTest, DrawnVectorsCarryColourAndThickness)
{
    TwoTriangles mesh;
    const unsigned char magenta[3] = {255, 0, 255};
    DrawFaceEdges(pFigure, mesh.t1.pEdge, kWidth, magenta, 2, 0, 0);
    // Stops the test on an empty list, where there would be no first element to read.
    ASSERT_GT(pFigure->displayVectors.count, 0);
    const auto* pVector = static_cast<const CQEXDisplayVector*>(pFigure->displayVectors.pFirst->Record());
    EXPECT_EQ(pVector->colour[0], 255);
    EXPECT_EQ(pVector->colour[1], 0);
    EXPECT_EQ(pVector->colour[2], 255);
    EXPECT_EQ(pVector->thickness, 2);
    EXPECT_EQ(pVector->closed, 0);
}

TEST_F(GuiFigureTest, ClearEmptiesTheDrawingListAndThePool)
{
    CQEXDisplayVector vector(pFigure->pMem);
    pFigure->AddDisplayVector(vector)->AddLine(0, 0, 4, 4);
    // Taken after the line is added, so it lies beyond the vector and its points. Only the address
    // is compared later; the memory behind it is not read.
    const char* pUsed = pFigure->pMem->pFree;
    pFigure->Clear();
    EXPECT_EQ(pFigure->displayVectors.count, 0);
    EXPECT_LT(pFigure->pMem->pFree, pUsed);
}

TEST_F(GuiFigureTest, OpenFigureReturnsTheOpenFigureOfThatName)
{
    // The name alone decides: a different size still yields the existing figure, and the count
    // stays 1.
    EXPECT_EQ(gui.OpenFigure("test", 100), pFigure);
    EXPECT_EQ(gui.figures.count, 1);
    CQEXFigure* pOther = gui.OpenFigure("other", 1 << 12);
    EXPECT_NE(pOther, pFigure);
    EXPECT_EQ(gui.figures.count, 2);
}

TEST_F(GuiFigureTest, CloseFigureRemovesOnlyThatFigure)
{
    CQEXFigure* pOther = gui.OpenFigure("other", 1 << 12);
    // Closing an unknown name must leave both figures in place.
    gui.CloseFigure("absent");
    EXPECT_EQ(gui.figures.count, 2);
    gui.CloseFigure("test");
    ASSERT_EQ(gui.figures.count, 1);
    EXPECT_EQ(gui.figures.pFirst->pRecord, pOther);
    EXPECT_EQ(gui.FindFigure("test"), nullptr);
}

TEST_F(GuiFigureTest, MessageCentresItsLinesOnBaseline58)
{
    const cv::Scalar orange(0, 128, 255);
    gui.Message("Kinect is not available.\npress any key", 400, 100, orange, 0);

    cv::Mat expected(100, 400, CV_8UC3, orange);
    // The two baselines lie half a line height above and below 58, which keeps the block centred
    // where a single line would sit.
    cv::putText(expected, "Kinect is not available.", cv::Point(50, 58 - QEX_MESSAGE_LINE_HEIGHT / 2),
                cv::FONT_HERSHEY_SIMPLEX, 0.5, cv::Scalar(0, 0, 0), 1, 8);
    cv::putText(expected, "press any key", cv::Point(50, 58 + QEX_MESSAGE_LINE_HEIGHT / 2), cv::FONT_HERSHEY_SIMPLEX,
                0.5, cv::Scalar(0, 0, 0), 1, 8);
    // The sizes must match first, as cv::norm raises an error on images of different size. A
    // maximum norm of 0 then means that no pixel differs.
    ASSERT_EQ(gui.lastShown.size(), expected.size());
    EXPECT_EQ(cv::norm(gui.lastShown, expected, cv::NORM_INF), 0.0);
}

TEST_F(GuiFigureTest, MessagePutsTheTextOnBaseline58)
{
    const cv::Scalar orange(0, 128, 255);
    gui.Message("Kinect is not available.", 400, 100, orange, 0);

    cv::Mat expected(100, 400, CV_8UC3, orange);
    cv::putText(expected, "Kinect is not available.", cv::Point(50, 58), cv::FONT_HERSHEY_SIMPLEX, 0.5,
                cv::Scalar(0, 0, 0), 1, 8);
    ASSERT_EQ(gui.lastShown.size(), expected.size());
    EXPECT_EQ(cv::norm(gui.lastShown, expected, cv::NORM_INF), 0.0);
    // The message must not leave a figure of that name behind.
    EXPECT_EQ(gui.FindFigure("Message"), nullptr);
}

namespace
{
// Colour of a drawn pixel: the vector's red, green, blue as OpenCV's blue, green, red.
const cv::Vec3b kRed(0, 0, 255);

CQEXDisplayVector RedVector(CQEXMem* pPool)
{
    CQEXDisplayVector v(pPool);
    v.colour[0] = 255;
    v.colour[1] = 0;
    v.colour[2] = 0;
    return v;
}

// Counts exact matches only, so a blended shade of red would not be counted. The image must be of
// type CV_8UC3.
int CountRed(const cv::Mat& image)
{
    int n = 0;
    for (int r = 0; r < image.rows; ++r)
        for (int c = 0; c < image.cols; ++c)
            n += image.at<cv::Vec3b>(r, c) == kRed;
    return n;
}
} // namespace

TEST(GuiDrawDisplayVector, OnePointDrawsNothing)
{
    CQEXMem pool;
    pool.Create(4096);
    CQEXDisplayVector v = RedVector(&pool);
    v.AddPoint(4, 4);
    cv::Mat image(8, 8, CV_8UC3, cv::Scalar::all(0));
    DrawDisplayVector(v, image, 0, 0, 1.0);
    EXPECT_EQ(CountRed(image), 0);
}

TEST(GuiDrawDisplayVector, ClosedTwoPointVectorDrawsItsLine)
{
    CQEXMem pool;
    pool.Create(4096);
    CQEXDisplayVector open = RedVector(&pool);
    open.AddLine(2, 2, 10, 2);
    // The copy has the same points, so the flag is the only difference between the two vectors.
    CQEXDisplayVector closed = open;
    closed.closed = 1;
    cv::Mat a(8, 8, CV_8UC3, cv::Scalar::all(0));
    // A plain assignment would share the pixels of the first image, and the comparison would then
    // prove nothing.
    cv::Mat b = a.clone();
    DrawDisplayVector(open, a, 0, 0, 1.0);
    DrawDisplayVector(closed, b, 0, 0, 1.0);
    // Half-pixels (2, 2) to (10, 2) are pixels (1, 1) to (5, 1): five pixels. The closing segment
    // runs back over the same ones.
    EXPECT_EQ(CountRed(a), 5);
    EXPECT_EQ(cv::norm(a, b, cv::NORM_INF), 0.0);
}

TEST(GuiDrawDisplayVector, ClosedVectorJoinsLastAndFirstPoint)
{
    CQEXMem pool;
    pool.Create(4096);
    CQEXDisplayVector v = RedVector(&pool);
    // In pixels the corners are (0, 0), (4, 0) and (4, 4). The two open sides run along row 0 and
    // column 4, so pixel (2, 2) can only be reached by the closing diagonal.
    v.AddPoint(0, 0);
    v.AddPoint(8, 0);
    v.AddPoint(8, 8);
    cv::Mat open(8, 8, CV_8UC3, cv::Scalar::all(0));
    DrawDisplayVector(v, open, 0, 0, 1.0);
    EXPECT_NE(open.at<cv::Vec3b>(2, 2), kRed); // the diagonal (0,0)-(4,4) is not drawn
    v.closed = 1;
    cv::Mat closed(8, 8, CV_8UC3, cv::Scalar::all(0));
    DrawDisplayVector(v, closed, 0, 0, 1.0);
    EXPECT_EQ(closed.at<cv::Vec3b>(2, 2), kRed);
}

TEST(GuiDrawDisplayVector, HalfPixelPointsMapWithOffsetAndZoom)
{
    struct Case
    {
        int x, y; // stored point, half-pixels
        int a, b; // offset
        double z; // zoom
        int u, v; // expected image pixel
    };
    const Case cases[] = {
        {6, 4, 0, 0, 1.0, 3, 2},  // pixel (3, 2)
        {7, 5, 0, 0, 1.0, 3, 2},  // odd half-pixels fall into the same pixel
        {6, 4, 1, 2, 1.0, 4, 4},  // offset added
        {6, 4, 0, 0, 2.0, 7, 5},  // zoom 2: centre of the 2 x 2 block
        {6, 4, 1, 2, 2.0, 9, 9},  // 2(u + a) + 1, 2(v + b) + 1
        {-1, 4, 1, 0, 1.0, 0, 2}, // the halving rounds towards minus infinity: -1 >> 1 = -1
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(testing::Message() << "point (" << c.x << ", " << c.y << ") zoom " << c.z);
        CQEXMem pool;
        pool.Create(4096);
        CQEXDisplayVector v = RedVector(&pool);
        // Both ends coincide, so exactly one pixel is drawn and its place shows the mapping. For
        // (6, 4) with offset (1, 2) and zoom 2: 2 * (3 + 1) + 1 = 9 and 2 * (2 + 2) + 1 = 9.
        v.AddLine(c.x, c.y, c.x, c.y);
        cv::Mat image(12, 12, CV_8UC3, cv::Scalar::all(0));
        DrawDisplayVector(v, image, c.a, c.b, c.z);
        EXPECT_EQ(CountRed(image), 1);
        // cv::Mat takes the row first, hence v before u.
        EXPECT_EQ(image.at<cv::Vec3b>(c.v, c.u), kRed);
    }
}

TEST(GuiZoomImage, TwoByOneImageBecomesTwoRowsOfPairs)
{
    cv::Mat source(1, 2, CV_8UC3);
    const cv::Vec3b pixelA(1, 2, 3), pixelB(4, 5, 6);
    source.at<cv::Vec3b>(0, 0) = pixelA;
    source.at<cv::Vec3b>(0, 1) = pixelB;
    // The caller provides the destination at its final size: 1 x 2 at zoom 2 needs 2 rows and 4
    // columns.
    cv::Mat zoomed(2, 4, CV_8UC3, cv::Scalar::all(0));
    ASSERT_EQ(ZoomImage(source, zoomed, 2), 0);
    for (int r = 0; r < 2; ++r)
    {
        SCOPED_TRACE(r);
        EXPECT_EQ(zoomed.at<cv::Vec3b>(r, 0), pixelA);
        EXPECT_EQ(zoomed.at<cv::Vec3b>(r, 1), pixelA);
        EXPECT_EQ(zoomed.at<cv::Vec3b>(r, 2), pixelB);
        EXPECT_EQ(zoomed.at<cv::Vec3b>(r, 3), pixelB);
    }
}

TEST(GuiZoomImage, RefusesADestinationOfTheWrongSize)
{
    cv::Mat source(2, 2, CV_8UC3, cv::Scalar::all(7));
    // A 2 x 2 source at zoom 2 needs 4 x 4, so this one is a column short.
    cv::Mat wrong(4, 3, CV_8UC3, cv::Scalar::all(0));
    EXPECT_EQ(ZoomImage(source, wrong, 2), -1);
    // A refused destination must keep its zeros. countNonZero accepts a single channel only, hence
    // the reshape.
    EXPECT_EQ(cv::countNonZero(wrong.reshape(1)), 0);
    // Here the size is right and only the pixel type differs, which must be refused as well.
    cv::Mat grey(4, 4, CV_8UC1);
    EXPECT_EQ(ZoomImage(source, grey, 2), -1);
}
