/*
 * Keeps named figures, each a window with an image and a list of polylines, and renders those
 * lists with OpenCV. A figure's vectors and their points live in its pool, so clearing an owned
 * pool ends them all together. The GUI object holds each figure twice, as a plain pointer in a
 * chain for lookup and as an owner in a vector, and both must change together. With bWindows 0 no
 * window call is reached, while drawing works as usual.
 */
#include "qexgui.h"

#include "mesh/qexmesh.h"
#include "object/qexobject.h"

#include <opencv2/highgui.hpp>
#include <opencv2/imgproc.hpp>

#include <cstring>
#include <new>
#include <string>

namespace
{
// Object flag of a mesh triangle or face that is not part of the usable mesh.
constexpr unsigned kInvalidObject = 0x10;

// Granularity of an unlimited key wait: short enough to notice a closed window at once.
constexpr int kWaitSliceMs = 30;

// Null, meaning no face on that side of an edge, counts as invalid just like a flagged face.
bool IsValidFace(const CQEXObject2* pFace)
{
    return pFace && !(pFace->flags & kInvalidObject);
}
} // namespace

void InitFont(QEXFont& font, int face, double hscale, double vscale, double shear, int thickness,
              int lineType)
{
    font.face = face;
    font.hscale = hscale;
    font.vscale = vscale;
    font.shear = shear;
    font.thickness = thickness;
    font.lineType = lineType;
}

CQEXFigure::~CQEXFigure()
{
    if (flags & kOwnsImage)
        image.release();
    if (flags & kOwnsPool)
        ownedMem.reset();
}

void CQEXFigure::Create(int poolSize)
{
    ownedMem = std::make_unique<CQEXMem>();
    ownedMem->Create(poolSize);
    pMem = ownedMem.get();
    flags |= kOwnsPool;
    displayVectors.Init(pMem, sizeof(CQEXDisplayVector));
}

void CQEXFigure::Clear()
{
    // The list lets go of its records before the pool beneath them is cleared. Pointers from
    // AddDisplayVector must not be used afterwards.
    displayVectors.RemoveAll();
    if (flags & kOwnsPool)
        pMem->Clear();
}

CQEXDisplayVector* CQEXFigure::AddDisplayVector(const CQEXDisplayVector& vector)
{
    // The chain hands out raw record storage; the copy is constructed in it.
    void* pRecord = displayVectors.Add(nullptr);
    return ::new (pRecord) CQEXDisplayVector(vector);
}

CQEXGUI::~CQEXGUI()
{
    paramList.Clear();
    if (pMem2)
        pMem2->Clear();
    bool bAnyWindow = false;
    for (const auto& pFigure : figureStore)
        bAnyWindow = bAnyWindow || pFigure->bWindow;
    // destroyAllWindows closes every HighGUI window of the process, so it is called just when one
    // of these figures has opened one.
    if (bWindows && bAnyWindow)
        cv::destroyAllWindows();
    figures.RemoveAll();
    figureStore.clear();
}

int CQEXGUI::Init()
{
    figures.pMem = pMem;
    figures.RemoveAll();
    return 0;
}

CQEXFigure* CQEXGUI::FindFigure(const char* name)
{
    for (QEXPtrChainElement* e = figures.pFirst; e; e = e->pNext)
    {
        CQEXFigure* pFigure = static_cast<CQEXFigure*>(e->pRecord);
        if (std::strcmp(pFigure->name.get(), name) == 0)
            return pFigure;
    }
    return nullptr;
}

CQEXFigure* CQEXGUI::OpenFigure(const char* name, int poolSize)
{
    if (CQEXFigure* pFound = FindFigure(name))
        return pFound;
    auto pFigure = std::make_unique<CQEXFigure>();
    pFigure->Create(poolSize);
    pFigure->pGUI = this;
    const std::size_t length = std::strlen(name);
    pFigure->name = std::make_unique<char[]>(length + 1);
    std::memcpy(pFigure->name.get(), name, length + 1);
    // The chain takes the plain pointer before ownership moves into the store. That move, and
    // later growth of the vector, relocate the unique_ptr and not the figure, so the address stays
    // valid.
    figures.Add(pFigure.get());
    figureStore.push_back(std::move(pFigure));
    return figureStore.back().get();
}

void CQEXGUI::CloseFigure(const char* name)
{
    // The chain is singly linked, so the search carries along the element before the match; null
    // means the match is the head.
    QEXPtrChainElement* pBefore = nullptr;
    QEXPtrChainElement* e = figures.pFirst;
    while (e && std::strcmp(static_cast<CQEXFigure*>(e->pRecord)->name.get(), name) != 0)
    {
        pBefore = e;
        e = e->pNext;
    }
    if (!e)
        return;
    CQEXFigure* pFigure = static_cast<CQEXFigure*>(e->pRecord);
    if (bWindows && pFigure->bWindow)
    {
        cv::destroyWindow(name);
        // Lets the window system take the window down now rather than at the next key wait.
        cv::waitKey(1);
    }
    figures.RemoveAfter(pBefore);
    for (auto it = figureStore.begin(); it != figureStore.end(); ++it)
        if (it->get() == pFigure)
        {
            figureStore.erase(it);
            break;
        }
}

void CQEXGUI::ShowFigure(CQEXFigure* pFigure)
{
    // Copies the Mat header only: lastShown shares the pixels, follows later drawing into the same
    // buffer and keeps a buffer allocated by OpenCV alive after the figure closes. It is set even
    // when no window is shown.
    lastShown = pFigure->image;
    if (!bWindows || pFigure->image.empty())
        return;
    if (!pFigure->bWindow)
    {
        // A plain window without tool and status bars, sized to the image it shows.
        cv::namedWindow(pFigure->name.get(), cv::WINDOW_AUTOSIZE | cv::WINDOW_GUI_NORMAL);
        pFigure->bWindow = 1;
    }
    cv::imshow(pFigure->name.get(), pFigure->image);
}

void CQEXGUI::DrawFigure(CQEXFigure* pFigure, int xOffset, int yOffset, double zoom)
{
    for (QEXChainElement* e = pFigure->displayVectors.pFirst; e; e = e->pNext)
        DrawDisplayVector(*static_cast<const CQEXDisplayVector*>(e->Record()), pFigure->image, xOffset,
                          yOffset, zoom);
}

int CQEXGUI::WaitKey(CQEXFigure* pFigure, int delayMs)
{
    if (!bWindows)
        return -1;
    const char* name = pFigure->name.get();
    for (;;)
    {
        // waitKey also handles window events, so the visibility test after it notices a closing
        // during this slice. An unlimited wait repeats 30 ms slices; a limited one makes a single
        // call.
        const int key = cv::waitKey(delayMs > 0 ? delayMs : kWaitSliceMs);
        // A window closed by the user, or a request to stop, ends the wait as Esc would.
        if (cv::getWindowProperty(name, cv::WND_PROP_VISIBLE) < 1.0 || (pStopFlag && *pStopFlag))
            return 27;
        // Tested last, so a closed window or the stop flag wins over a key pressed in the same
        // slice.
        if (key >= 0)
            return key & 0xFF;
        if (delayMs > 0)
            return -1;
    }
}

void CQEXGUI::Message(const char* text, int width, int height, cv::Scalar background, int wait)
{
    CQEXFigure* pFigure = OpenFigure("Message", 1000000);
    pFigure->lineHeight = 16;
    InitFont(pFigure->font, cv::FONT_HERSHEY_SIMPLEX, 0.5, 0.5, 0.0, 1, 8);
    pFigure->image.create(height, width, CV_8UC3);
    pFigure->flags |= CQEXFigure::kOwnsImage;
    pFigure->image.setTo(background);
    const QEXFont& font = pFigure->font;
    // Lines QEX_MESSAGE_LINE_HEIGHT apart, the block centred on the baseline of a single line.
    int nLines = 1;
    for (const char* p = text; *p; ++p)
        nLines += *p == '\n';
    // Moves the first line up by half the distance between first and last baseline. With height
    // 100 a single line sits at 58; three lines start at 58 - 44 / 2 = 36 and continue at 58 and
    // 80.
    int baseline = (height + 16) / 2 - (nLines - 1) * QEX_MESSAGE_LINE_HEIGHT / 2;
    for (const char* p = text;; baseline += QEX_MESSAGE_LINE_HEIGHT)
    {
        const char* end = std::strchr(p, '\n');
        const std::string line = end ? std::string(p, end) : std::string(p);
        cv::putText(pFigure->image, line, cv::Point(50, baseline), font.face, font.hscale, cv::Scalar(0, 0, 0),
                    font.thickness, font.lineType);
        if (!end)
            break;
        p = end + 1;
    }
    ShowFigure(pFigure);
    // Any key closes the box, Esc included: the box never ends the program.
    if (wait)
        WaitKey(pFigure, 0);
    CloseFigure("Message");
}

void DrawDisplayVector(const CQEXDisplayVector& vector, cv::Mat& image, int a, int b, double z)
{
    const QEXChainElement* pFirst = vector.points.pFirst;
    if (!pFirst || vector.points.count == 0)
        return;
    const cv::Scalar colour(vector.colour[2], vector.colour[1], vector.colour[0]);
    auto map = [a, b, z](const QEXChainElement* e)
    {
        // The record follows its link word (see QEXChainElement).
        const QEXDisplayPoint* p = reinterpret_cast<const QEXDisplayPoint*>(e + 1);
        // The shift drops the half-pixel bit, and 0.5 selects the pixel's centre before scaling: x
        // = 6 or 7 with a = 0 and z = 2 gives (3 + 0.5) * 2 = 7.
        return cv::Point(static_cast<int>(((p->x >> 1) + a + 0.5) * z),
                         static_cast<int>(((p->y >> 1) + b + 0.5) * z));
    };
    const cv::Point first = map(pFirst);
    cv::Point previous = first;
    for (const QEXChainElement* e = pFirst->pNext; e; e = e->pNext)
    {
        const cv::Point point = map(e);
        cv::line(image, previous, point, colour, vector.thickness, 8, 0);
        previous = point;
    }
    // With a single point, first equals previous: a closed vector then draws a dot, an open one
    // nothing.
    if (vector.closed)
        cv::line(image, first, previous, colour, vector.thickness, 8, 0);
}

void DrawFaceEdges(CQEXFigure* pFigure, const QEXEdge* pFirst, int width, const unsigned char colour[3],
                   int thickness, unsigned mask, unsigned value)
{
    if (!pFirst || width <= 0)
        return;
    CQEXDisplayVector prototype(pFigure->pMem);
    std::memcpy(prototype.colour, colour, 3);
    prototype.thickness = thickness;
    prototype.closed = 0;

    // e runs around the face backwards: f is the face's other edge at e's origin, g its twin, whose
    // origin is the next vertex of the walk.
    const QEXEdge* e = pFirst;
    do
    {
        const QEXEdge* f = e->pNext;
        const QEXEdge* g = f ? f->pTwin : nullptr;
        if (!g)
            return;
        // e and g belong to this face, f to the neighbour. For an edge between pixels 10 and 25,
        // one face sees i = 10, j = 25 and skips it; the other sees i = 25, j = 10 and adds it.
        // Without a valid neighbour the order is ignored. The mask is tested on this face's own
        // half, g.
        const bool bSharedElsewhere = IsValidFace(f->pTriangle) && f->iPix < g->iPix;
        if (!bSharedElsewhere && (mask & g->flags) == value)
        {
            const int i = f->iPix;
            const int j = g->iPix;
            CQEXDisplayVector* pVector = pFigure->AddDisplayVector(prototype);
            // Splits the pixel index and doubles it to half-pixels: with width 640, index 1925 is
            // column 5, row 3, stored as (10, 6).
            pVector->AddLine(2 * (i % width), 2 * (i / width), 2 * (j % width), 2 * (j / width));
        }
        e = g;
    } while (e != pFirst);
}

void DrawSegments(CQEXFigure* pFigure, const CQEXMPtrChain& faces, int width, const unsigned char colour[3],
                  int thickness, unsigned mask, unsigned value)
{
    for (const QEXPtrChainElement* e = faces.pFirst; e; e = e->pNext)
    {
        const CQEX2DRegion2* pFace = static_cast<const CQEX2DRegion2*>(e->pRecord);
        if (IsValidFace(pFace))
            DrawFaceEdges(pFigure, pFace->pEdge, width, colour, thickness, mask, value);
    }
}

int ZoomImage(const cv::Mat& source, cv::Mat& destination, int k)
{
    // The loops below copy raw bytes without further checks, so a smaller destination or another
    // pixel size would make them write past its rows.
    if (k < 1 || source.empty() || destination.type() != source.type() ||
        destination.cols != k * source.cols || destination.rows != k * source.rows)
        return -1;
    const std::size_t pixelBytes = source.elemSize();
    const std::size_t rowBytes = static_cast<std::size_t>(destination.cols) * pixelBytes;
    for (int r = 0; r < source.rows; ++r)
    {
        const unsigned char* pSrc = source.ptr<unsigned char>(r);
        unsigned char* pRow = destination.ptr<unsigned char>(r * k);
        unsigned char* pOut = pRow;
        for (int c = 0; c < source.cols; ++c, pSrc += pixelBytes)
            for (int j = 0; j < k; ++j, pOut += pixelBytes)
                std::memcpy(pOut, pSrc, pixelBytes);
        // The block's first row is built pixel by pixel, then copied whole to the other k - 1
        // rows: with k = 3, source row 2 fills rows 6, 7 and 8.
        for (int j = 1; j < k; ++j)
            std::memcpy(destination.ptr<unsigned char>(r * k + j), pRow, rowBytes);
    }
    return 0;
}
