// Figure windows and what is drawn into them.
//
// A figure is a named window with an image and a drawing list: display vectors (coloured polylines)
// collected in the figure's own pool during one display pass and then rendered into the image with an
// offset and a zoom. The pool is cleared with the list on every pass, so drawing asks nothing of the
// heap once the pool has grown to the size a pass needs.
//
// Coordinates of display-vector points are half-pixels: pixel column u is stored as 2u, row v as 2v.
// Rendering maps a stored point (x, y) with offset (a, b) and zoom z to the image point
//   (trunc(((x >> 1) + a + 0.5) * z), trunc(((y >> 1) + b + 0.5) * z)),
// so with zoom 2 pixel (u, v) lands on (2(u + a) + 1, 2(v + b) + 1), the centre of its 2 x 2 block.
#pragma once

#include "config/qexparameterlist.h"
#include "mem/qexmchain.h"
#include "mem/qexmem.h"
#include "mem/qexmptrchain.h"

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <csignal>
#include <memory>
#include <vector>

struct QEXEdge;
// Distance of the baselines of a message's lines, pixels.
constexpr int QEX_MESSAGE_LINE_HEIGHT = 22;

class CQEXGUI;

// One vertex of a display vector, in half-pixels.
struct QEXDisplayPoint
{
    int x;
    int y;
};

// Font settings of the text written into a figure's image (OpenCV Hershey faces). The shear of the
// classic font record is kept for completeness; the C++ drawing call has no shear and ignores it.
struct QEXFont
{
    int face = cv::FONT_HERSHEY_SIMPLEX;
    double hscale = 0.5;
    double vscale = 0.5;
    double shear = 0.0;
    int thickness = 1;
    int lineType = 8;
};

// Sets every field of the font record.
void InitFont(QEXFont& font, int face, double hscale, double vscale, double shear, int thickness,
              int lineType);

// A coloured polyline. A record of the figure's pool: copied by value into the drawing list and never
// destroyed one by one (the pool clear of the next pass discards it with its points).
class CQEXDisplayVector
{
  public:
    CQEXDisplayVector() { points.Init(nullptr, sizeof(QEXDisplayPoint)); }
    // The point chain takes its elements from pPool.
    explicit CQEXDisplayVector(CQEXMem* pPool) { points.Init(pPool, sizeof(QEXDisplayPoint)); }

    void AddPoint(int x, int y)
    {
        const QEXDisplayPoint p = {x, y};
        points.Add(&p);
    }
    void AddLine(int x0, int y0, int x1, int y1)
    {
        AddPoint(x0, y0);
        AddPoint(x1, y1);
    }

    unsigned char colour[3] = {0, 255, 0}; // red, green, blue
    int thickness = 1;                     // pixels
    int closed = 0;                        // non-zero: a line from the first to the last point closes it
    CQEXMChain points;                     // QEXDisplayPoint records, half-pixels
};

class CQEXFigure
{
  public:
    // Bits of flags.
    static constexpr unsigned kOwnsImage = 0x1000000; // the image is released with the figure
    static constexpr unsigned kOwnsPool = 0x4000000;  // the pool is deleted with the figure

    CQEXFigure() = default;
    virtual ~CQEXFigure();
    CQEXFigure(const CQEXFigure&) = delete;
    CQEXFigure& operator=(const CQEXFigure&) = delete;

    // Creates the figure's own pool with blocks of poolSize bytes; the drawing list takes its records
    // from it.
    void Create(int poolSize);

    // Empties the drawing list and, when the figure owns its pool, clears the pool.
    void Clear();

    // Appends a copy of `vector` to the drawing list and returns the copy, which the caller then gives
    // its points.
    CQEXDisplayVector* AddDisplayVector(const CQEXDisplayVector& vector);

    CQEXMem* pMem = nullptr; // the figure's pool: display vectors and their points
    unsigned flags = 0;
    CQEXMChain displayVectors;    // CQEXDisplayVector records, stored by value
    cv::Mat image;                // header of the image the figure shows; empty after construction
    std::unique_ptr<char[]> name; // window title and key of the figure
    CQEXGUI* pGUI = nullptr;      // the owner
    QEXFont font;                 // font of the text written into the image
    int lineHeight = 16;          // vertical distance of text lines, pixels
    int bWindow = 0;              // 1 once the window of the figure exists

  private:
    std::unique_ptr<CQEXMem> ownedMem; // storage behind pMem when the figure owns its pool
};

class CQEXGUI
{
  public:
    CQEXGUI() = default;
    virtual ~CQEXGUI();
    CQEXGUI(const CQEXGUI&) = delete;
    CQEXGUI& operator=(const CQEXGUI&) = delete;

    // The figure list takes its elements from pMem (the owner sets pMem and pMem2 first). Returns 0.
    int Init();

    // The figure of that name (exact comparison, in the order of opening); a new one, with its own
    // pool of poolSize bytes, when none is open. No window opens here: ShowFigure opens it.
    CQEXFigure* OpenFigure(const char* name, int poolSize);

    // Destroys the window and the figure of that name; nothing happens when none is open.
    void CloseFigure(const char* name);

    // The open figure of that name, or null.
    CQEXFigure* FindFigure(const char* name);

    // Shows the figure's image in its window, opening the window on first use. Without windows
    // (bWindows 0) the image is only kept in lastShown.
    void ShowFigure(CQEXFigure* pFigure);

    // Renders every display vector of the figure, in list order, into the figure's image.
    void DrawFigure(CQEXFigure* pFigure, int xOffset, int yOffset, double zoom);

    // A width x height window filled with `background` (blue, green, red) showing `text` at x = 50,
    // black: one line on the baseline y = (height + 16) / 2; lines split at '\n' QEX_MESSAGE_LINE_HEIGHT
    // apart, centred on that baseline. With wait set it waits for a key (or the window's closing)
    // before the window goes.
    void Message(const char* text, int width, int height, cv::Scalar background, int wait);

    // Waits for a key in the figure's window: at most `delayMs` milliseconds, or without limit when
    // delayMs <= 0. Returns the key code (low byte), -1 when the time ran out, and 27 (as Esc) when
    // the window was closed or the stop flag is set. Without windows it returns -1 at once.
    int WaitKey(CQEXFigure* pFigure, int delayMs);

    CQEXMPtrChain figures;       // CQEXFigure pointers in the order of opening; elements from pMem
    CQEXMem* pMem = nullptr;     // first pool (the vision system's Mem0)
    CQEXMem* pMem2 = nullptr;    // second pool (the vision system's Mem); cleared at destruction
    CQEXParameterList paramList; // holds no parameters
    int bWindows = 1;            // 0: off-screen, for runs without a display and for tests
    const volatile std::sig_atomic_t* pStopFlag = nullptr; // when set and non-zero, key waits end as Esc
    cv::Mat lastShown;                                     // header of the image most recently shown

  private:
    // Owners of the figures that `figures` lists.
    std::vector<std::unique_ptr<CQEXFigure>> figureStore;
};

// Renders one display vector into `image` with offset (a, b) and zoom z (see the top of this file).
// A vector without points draws nothing; a closed vector also joins its first and last point.
void DrawDisplayVector(const CQEXDisplayVector& vector, cv::Mat& image, int a, int b, double z);

// Adds to the figure's drawing list the edges of the face that begins with half-edge pFirst. An edge
// shared with a valid neighbour face is added only from the face whose walk meets it with the larger
// pixel index as origin, so a mesh drawn face by face has each such edge once; an edge towards no face
// or an invalid one is always added. An edge is also left out when (mask & its twin's flags) != value.
// Colour red, green, blue; width is the image width (pixel index = v * width + u).
void DrawFaceEdges(CQEXFigure* pFigure, const QEXEdge* pFirst, int width, const unsigned char colour[3],
                   int thickness, unsigned mask, unsigned value);

// DrawFaceEdges for every face of the chain (CQEX2DRegion2 objects) whose flags lack 0x10 (invalid).
void DrawSegments(CQEXFigure* pFigure, const CQEXMPtrChain& faces, int width, const unsigned char colour[3],
                  int thickness, unsigned mask, unsigned value);

// Nearest-neighbour enlargement by an integer factor k >= 1: every source pixel becomes a k x k block.
// The destination must have k times the source's width and height and the same type. Returns 0, or -1
// (destination untouched) when the images do not fit together.
int ZoomImage(const cv::Mat& source, cv::Mat& destination, int k);
