/*
 * Checks a half-edge triangulation against geometric and bookkeeping rules and returns the
 * breaches as text lines. CheckMesh walks the face of each triangle to collect half-edges, grows
 * that set through twins, and then tests rings, tiling, pixel coverage, planes, the Delaunay
 * property and the edge and vertex lists. The order matters: later passes rely on the half-edge
 * set, the per-origin counts and the well-formed marks that the first passes fill. Messages go
 * through short-lived Line objects into one shared Violations collector, which caps the output.
 * CheckDetectorMesh wraps a detector in a MeshView and runs the same checks.
 */
#include "mesh_checker.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <sstream>
#include <unordered_map>
#include <unordered_set>

namespace segmira_test
{
namespace
{
// Keeps the first maxCount messages and counts the rest. The message being written stays in
// current until Flush; bPending makes a second Flush do nothing. With maxCount 40 and 43 messages,
// Take returns 40 lines plus "... and 3 more".
class Violations
{
  public:
    explicit Violations(int maxCount) : maxCount(maxCount) {}

    // Starts a new message in the shared stream. str("") drops the old text and clear() the error
    // state, but format flags such as std::hex survive, so a caller that changes them has to set
    // them back.
    std::ostringstream& Add()
    {
        current.str("");
        current.clear();
        bPending = true;
        return current;
    }
    void Flush()
    {
        if (!bPending)
            return;
        bPending = false;
        if (static_cast<int>(lines.size()) < maxCount)
            lines.push_back(current.str());
        else
            ++nDropped;
    }
    std::vector<std::string> Take()
    {
        Flush();
        if (nDropped > 0)
            lines.push_back("... and " + std::to_string(nDropped) + " more");
        // lines is a member, so without std::move the return would copy it. The collector is spent
        // afterwards, which is why CheckMesh calls Take only when it returns.
        return std::move(lines);
    }

  private:
    int maxCount;
    std::vector<std::string> lines;
    std::ostringstream current;
    bool bPending = false;
    int nDropped = 0;
};

// Records one violation per statement: V(out) << "text";
struct Line
{
    Violations& v;
    explicit Line(Violations& v) : v(v) {}
    // The temporary lives until the end of its statement, so this runs after the last << and
    // stores the complete text. Only the first << goes through Line; the others write to the
    // stream it returned.
    ~Line() { v.Flush(); }
    template <class T> std::ostringstream& operator<<(const T& x)
    {
        std::ostringstream& s = v.Add();
        s << x;
        return s;
    }
};

// Splits a row-major pixel index into column and row. With width 640, index 3210 is column 10, row
// 5 and prints as "(10,5)". The width must not be zero and the index not negative.
struct Geometry
{
    int width;
    std::string Pix(int iPix) const
    {
        return "(" + std::to_string(iPix % width) + "," + std::to_string(iPix / width) + ")";
    }
    int U(int iPix) const { return iPix % width; }
    int V(int iPix) const { return iPix / width; }
};

// The 64-bit parameters widen int coordinates before the multiplication. A positive result means
// that b lies at a larger angle than a with v down: (1,0) and (0,1) give 1.
std::int64_t Cross(std::int64_t au, std::int64_t av, std::int64_t bu, std::int64_t bv) { return au * bv - av * bu; }

// Angle atan2(dv, du) in [0, pi) ("upper", v down) or [pi, 2 pi).
bool UpperHalf(const QEXEdge* e) { return e->dv > 0 || (e->dv == 0 && e->du > 0); }

// Orders directions by angle in exact integers, without atan2. Half planes are compared first,
// because the cross product's sign gives the order only for angles less than pi apart. For (1,0)
// and (-1,0) the cross product is 0, yet the halves differ and the first sorts lower. Equal
// directions give false both ways.
bool AngleLess(const QEXEdge* a, const QEXEdge* b)
{
    const bool ua = UpperHalf(a);
    const bool ub = UpperHalf(b);
    if (ua != ub)
        return ua;
    return Cross(a->du, a->dv, b->du, b->dv) > 0;
}

// What the face walk learned about one triangle. The corners a, b and c are set only when
// bWellFormed is true; after a failed walk e may be partly filled, so later passes test the flag
// first.
struct TriangleInfo
{
    CQEX2DRegion2* t = nullptr;
    bool bWellFormed = false;
    QEXEdge* e[3] = {nullptr, nullptr, nullptr};  // backward walk: A->B, C->A, B->C
    int a = 0, b = 0, c = 0;                      // vertex pixels
};
} // namespace

// The view borrows the detector's maps and the class, so both must outlive it and the maps must
// not be resized meanwhile. Rectangle bounds are inclusive: a width of 640 gives columns 0 to 639,
// unless the triangulator carries its own rectangle.
MeshView ViewOfDetector(const CQEXPlanarSurfaceDetector& detector, const CQEXClass& triangles)
{
    MeshView view;
    view.pTriangles = &triangles;
    view.width = detector.width;
    view.height = detector.height;
    view.rect = {0, detector.width - 1, 0, detector.height - 1};
    if (detector.pTriangulator && detector.pTriangulator->pROI)
        view.rect = *detector.pTriangulator->pROI;
    view.ppPointMap = detector.pointMap.data();
    view.ppTriangleMap = detector.triangleMap.data();
    view.pTriangulation = detector.pTriangulator;
    view.uvdTol = detector.uvdTol;
    view.minFillPerc = detector.minTriangleFillPerc;
    return view;
}

std::vector<std::string> CheckDetectorMesh(const CQEXPlanarSurfaceDetector& detector, const CQEXClass& triangles,
                                           const MeshCheckOptions& options)
{
    return CheckMesh(ViewOfDetector(detector, triangles), options);
}

// An empty list gives an empty string; otherwise the last line ends in a newline too.
std::string JoinViolations(const std::vector<std::string>& violations)
{
    std::string s;
    for (const std::string& v : violations)
        s += v + "\n";
    return s;
}

std::vector<std::string> CheckMesh(const MeshView& view, const MeshCheckOptions& options)
{
    Violations out(options.maxViolations);
    const Geometry g{view.width};
    const int W = view.width;
    const int H = view.height;
    const QEXRect& rc = view.rect;
    if (!view.pTriangles || W <= 0 || H <= 0 || !view.ppPointMap)
    {
        Line(out) << "mesh view incomplete (class, size or point map missing)";
        return out.Take();
    }
    // The range test comes first because a destination computed from a bad edge can be negative or
    // past the map, where % and / would give a misleading column and row.
    auto inRect = [&](int iPix) {
        if (iPix < 0 || iPix >= W * H)
            return false;
        const int u = iPix % W, v = iPix / W;
        return u >= rc.firstCol && u <= rc.lastCol && v >= rc.firstRow && v <= rc.lastRow;
    };
    auto pointD = [&](int iPix) -> const QEXDepthPoint* { return view.ppPointMap[iPix]; };

    // Triangles in class order.
    std::vector<TriangleInfo> tris;
    std::unordered_map<const CQEX2DRegion2*, int> index;
    for (const QEXPtrChainElement* el = view.pTriangles->Chain.pFirst; el; el = el->pNext)
    {
        TriangleInfo info;
        info.t = static_cast<CQEX2DRegion2*>(el->pRecord);
        index[info.t] = static_cast<int>(tris.size());
        tris.push_back(info);
    }

    // Faces: three edges walking backwards, all naming the triangle, positive orientation.
    std::vector<QEXEdge*> halfEdges;
    std::unordered_set<const QEXEdge*> known;
    // Adds a half-edge once and ignores null. The set is also the membership test that later
    // passes use before they follow a pointer taken from a ring or list.
    auto addEdge = [&](QEXEdge* e) {
        if (e && known.insert(e).second)
            halfEdges.push_back(e);
    };
    std::int64_t area2Sum = 0;
    for (std::size_t k = 0; k < tris.size(); ++k)
    {
        TriangleInfo& info = tris[k];
        CQEX2DRegion2* t = info.t;
        QEXEdge* e = t->pEdge;
        int nSteps = 0;
        bool bBroken = false;
        // At vertex A, pNext of A->B is A->C, and its twin C->A is the face's previous edge;
        // repeating this gives B->C and then A->B again. Stopping once nSteps exceeds 3 ends the
        // walk on damaged links that never return to pEdge.
        while (true)
        {
            if (!e || !e->pNext || !e->pNext->pTwin)
            {
                bBroken = true;
                break;
            }
            if (nSteps < 3)
                info.e[nSteps] = e;
            ++nSteps;
            e = e->pNext->pTwin;
            if (e == t->pEdge || nSteps > 3)
                break;
        }
        if (bBroken || nSteps != 3)
        {
            Line(out) << "triangle #" << k << ": walking backwards from pEdge does not close after three edges";
            continue;
        }
        info.bWellFormed = true;
        for (QEXEdge* f : info.e)
        {
            addEdge(f);
            addEdge(f->pTwin);
            if (f->pTriangle != t)
                Line(out) << "triangle #" << k << ": edge from " << g.Pix(f->iPix) << " names another triangle";
        }
        // Each edge contributes its origin, so the backward order A->B, C->A, B->C yields A, C, B.
        info.a = info.e[0]->iPix;
        info.c = info.e[1]->iPix;
        info.b = info.e[2]->iPix;
        // Face order is A->B, B->C, C->A = e0, e2, e1.
        const QEXEdge* fwd[3] = {info.e[0], info.e[2], info.e[1]};
        for (int i = 0; i < 3; ++i)
        {
            const QEXEdge* x = fwd[i];
            const QEXEdge* y = fwd[(i + 1) % 3];
            // An index plus du + dv * W is the destination pixel. With W = 640, index 3210 at
            // (10,5) and step (2,1) give 3852, which is (12,6).
            if (x->iPix + x->du + x->dv * W != y->iPix)
                Line(out) << "triangle #" << k << ": edge from " << g.Pix(x->iPix) << " does not end where the next starts";
            if (Cross(x->du, x->dv, y->du, y->dv) <= 0)
                Line(out) << "triangle #" << k << " " << g.Pix(info.a) << g.Pix(info.b) << g.Pix(info.c)
                          << ": not positively oriented";
        }
        // The cross product of A->B and B->C is twice the area: (4,0) and (-4,3) give 12 for an
        // area of 6. Triangles whose walk failed are left out, so they also show up as missing
        // area in the tiling test.
        area2Sum += Cross(info.e[0]->du, info.e[0]->dv, info.e[2]->du, info.e[2]->dv);
    }

    // Half-edges and the faces on both sides of them.
    std::unordered_map<int, int> nOut;  // half-edges per origin
    // Looping by index is required: addEdge below can append to halfEdges, which would invalidate
    // iterators. Twins found on the way are thus checked in this same loop.
    for (std::size_t iEdge = 0; iEdge < halfEdges.size(); ++iEdge)
    {
        QEXEdge* h = halfEdges[iEdge];
        const std::string at = "half-edge " + g.Pix(h->iPix) + " -> " + g.Pix(h->iPix + h->du + h->dv * W);
        QEXEdge* tw = h->pTwin;
        if (!tw)
        {
            Line(out) << at << ": no twin";
            continue;
        }
        addEdge(tw);
        // Counts the half-edges leaving each pixel. The keys serve later as the set of mesh
        // vertices, and the count is the size the ring of that pixel must have.
        ++nOut[h->iPix];
        if (tw->pTwin != h)
            Line(out) << at << ": twin of twin is another edge";
        if (tw->iPix != h->iPix + h->du + h->dv * W)
            Line(out) << at << ": twin does not start at the destination";
        if (tw->du != -h->du || tw->dv != -h->dv || tw->len != h->len)
            Line(out) << at << ": twin's du, dv, len are not the negated du, dv and the same len";
        if (h->du == 0 && h->dv == 0)
            Line(out) << at << ": zero length";
        // Rounds to the nearest integer: (1,1) has length 1.41 and gives 1, (2,2) has 2.83 and
        // gives 3. The products are formed in double so that they cannot overflow int.
        const int len = static_cast<int>(std::floor(std::sqrt(double(h->du) * h->du + double(h->dv) * h->dv) + 0.5));
        if (h->len != len)
            Line(out) << at << ": len " << h->len << ", expected " << len;
        if (!inRect(h->iPix))
            Line(out) << at << ": origin outside the rectangle";
        if (h->flags & QEX_EDGE_QUEUED)
            Line(out) << at << ": still carries the flip-queue flag";
        if (!h->pNext || !h->pPrev || h->pNext->pPrev != h || h->pPrev->pNext != h)
        {
            Line(out) << at << ": pNext/pPrev are not a doubly linked ring";
            // The checks below read through pNext and pPrev, so a broken ring link ends the work
            // on this half-edge here.
            continue;
        }
        if (h->pNext->iPix != h->iPix)
            Line(out) << at << ": pNext leaves another vertex";
        if (tw->pTriangle != h->pPrev->pTriangle)
            Line(out) << at << ": the twin's triangle is not the triangle of pPrev";
        if (h->pTriangle && !index.count(h->pTriangle))
            Line(out) << at << ": names a triangle outside the class";
        if (!h->pTriangle)
        {
            // Outside on the left: the edge runs along the border, clockwise around the outside.
            const int u0 = g.U(h->iPix), v0 = g.V(h->iPix);
            const bool bTop = h->dv == 0 && v0 == rc.firstRow && h->du < 0;
            const bool bBottom = h->dv == 0 && v0 == rc.lastRow && h->du > 0;
            const bool bLeft = h->du == 0 && u0 == rc.firstCol && h->dv > 0;
            const bool bRight = h->du == 0 && u0 == rc.lastCol && h->dv < 0;
            // Faces run clockwise on screen, so an outer half-edge runs against them: leftwards on
            // the top row, down the left column, rightwards on the bottom row, up the right
            // column. From (9,0) with du = -9 in a rectangle starting at row 0, bTop holds.
            if (!(bTop || bBottom || bLeft || bRight))
                Line(out) << at << ": has no triangle but is not a border edge of the rectangle";
            if (!tw->pTriangle)
                Line(out) << at << ": neither side has a triangle";
        }
    }

    // Rings: closed, one origin, every half-edge of the origin, sorted by angle.
    std::unordered_set<int> ringDone;
    for (QEXEdge* h : halfEdges)
    {
        // One walk per origin is enough, since it must meet all the half-edges counted there.
        if (!ringDone.insert(h->iPix).second)
            continue;
        const int expected = nOut[h->iPix];
        int n = 0;
        int nDescents = 0;
        const QEXEdge* e = h;
        bool bBad = false;
        do
        {
            const QEXEdge* next = e->pNext;
            // Membership in known is tested before next->iPix is read, so a stray pointer is not
            // followed. The limit on n ends a walk caught in a loop that does not contain h.
            if (!next || !known.count(next) || next->iPix != h->iPix || n > expected)
            {
                bBad = true;
                break;
            }
            // Going once round a sorted ring, the angle fails to grow at exactly one place, the
            // wrap. Angles 0, 90, 180, 270 give one descent, while 0, 180, 90, 270 give two. Two
            // edges in the same direction add a descent as well.
            if (!AngleLess(e, next))
                ++nDescents;
            ++n;
            e = next;
        } while (e != h);
        if (bBad || n != expected)
            Line(out) << "ring of " << g.Pix(h->iPix) << ": not a closed ring of its " << expected << " half-edges";
        else if (n >= 2 && nDescents != 1)
            Line(out) << "ring of " << g.Pix(h->iPix) << ": not sorted by angle";
        else if (n < 2)
            Line(out) << "ring of " << g.Pix(h->iPix) << ": fewer than two half-edges";
        if (!pointD(h->iPix))
            Line(out) << "vertex " << g.Pix(h->iPix) << " has no point";
    }
    for (int c : {rc.firstRow * W + rc.firstCol, rc.firstRow * W + rc.lastCol, rc.lastRow * W + rc.lastCol,
                  rc.lastRow * W + rc.firstCol})
        if (!tris.empty() && !nOut.count(c))
            Line(out) << "corner " << g.Pix(c) << " of the rectangle is not a vertex";

    // Tiling.
    const std::int64_t rectArea2 =
        2 * static_cast<std::int64_t>(rc.lastCol - rc.firstCol) * (rc.lastRow - rc.firstRow);
    // Areas are measured between pixel centres, so a 640 x 480 rectangle has a doubled area of 2 *
    // 639 * 479 = 612162. Doubling keeps both sides integers and the comparison exact. A class
    // without triangles skips this test, like those for corners and uncovered pixels.
    if (!tris.empty() && area2Sum != rectArea2)
        Line(out) << "doubled areas add up to " << area2Sum << ", the rectangle's is " << rectArea2;

    // Coverage, point arrays, planes.
    std::vector<int> cover(static_cast<std::size_t>(W) * H, 0);
    // Overwritten in class order, so the last triangle holding a pixel wins. Pixels on shared
    // edges are counted several times in cover, which is why cover is only compared with zero.
    std::vector<const CQEX2DRegion2*> lastCover(static_cast<std::size_t>(W) * H, nullptr);
    for (std::size_t k = 0; k < tris.size(); ++k)
    {
        const TriangleInfo& info = tris[k];
        if (!info.bWellFormed)
            continue;
        const CQEX2DRegion2* t = info.t;
        const int vx[3] = {info.a, info.b, info.c};
        int uMin = W, uMax = -1, vMin = H, vMax = -1;
        for (int p : vx)
        {
            uMin = std::min(uMin, g.U(p));
            uMax = std::max(uMax, g.U(p));
            vMin = std::min(vMin, g.V(p));
            vMax = std::max(vMax, g.V(p));
        }
        const QEXDepthPoint* pa = pointD(info.a);
        const QEXDepthPoint* pb = pointD(info.b);
        const QEXDepthPoint* pc = pointD(info.c);
        const bool bPlane = pa && pb && pc;
        std::int64_t n0 = 0, n1 = 0, n2 = 0;
        if (bPlane)
        {
            // N = (B - A) x (C - A) in (u, v, d), N2 made non-negative.
            const std::int64_t bu = g.U(info.b) - g.U(info.a), bv = g.V(info.b) - g.V(info.a), bd = pb->d - pa->d;
            const std::int64_t cu = g.U(info.c) - g.U(info.a), cv = g.V(info.c) - g.V(info.a), cd = pc->d - pa->d;
            // For A (0,0,10), B (4,0,10) and C (0,3,13) this gives N = (0,-12,12), the plane d =
            // 10 + v. N2 is the doubled area in the image.
            n0 = bv * cd - bd * cv;
            n1 = bd * cu - bu * cd;
            n2 = bu * cv - bv * cu;
            if (n2 < 0)
            {
                n0 = -n0;
                n1 = -n1;
                n2 = -n2;
            }
            if (t->N[0] != n0 || t->N[1] != n1 || t->N[2] != n2)
                Line(out) << "triangle #" << k << ": N (" << t->N[0] << "," << t->N[1] << "," << t->N[2]
                          << "), the vertices give (" << n0 << "," << n1 << "," << n2 << ")";
        }
        int nPix = 0;
        int nPts = 0;
        std::int64_t worst = 0;
        std::int64_t worstPoint = 0;
        bool bPointsMatch = true;
        for (int v = vMin; v <= vMax; ++v)
        {
            for (int u = uMin; u <= uMax; ++u)
            {
                bool bInside = true;
                const int fwd[4] = {info.a, info.b, info.c, info.a};
                // A pixel is inside when it is on the inner side of, or exactly on, all three
                // edges. For corners (0,0), (4,0), (0,3), pixel (1,1) gives 4, 5 and 3, and the
                // triangle holds 11 pixels in total.
                for (int i = 0; i < 3 && bInside; ++i)
                {
                    const int p = fwd[i], q = fwd[i + 1];
                    if (Cross(g.U(q) - g.U(p), g.V(q) - g.V(p), u - g.U(p), v - g.V(p)) < 0)
                        bInside = false;
                }
                if (!bInside)
                    continue;
                const int i = v * W + u;
                ++nPix;
                ++cover[i];
                lastCover[i] = t;
                const QEXDepthPoint* p = pointD(i);
                if (!p)
                    continue;
                // nPts is the position the scan has reached in the row-major list. It is compared
                // with t->nPts before ppPts is indexed, so the list is not read past its stated
                // length.
                if (options.bPoints && (nPts >= t->nPts || !t->ppPts || t->ppPts[nPts] != p))
                    bPointsMatch = false;
                ++nPts;
                // worst feeds the split rule and leaves out pixels that are mesh vertices;
                // worstPoint feeds the tolerance rule and takes in every point of the triangle.
                if (bPlane && !nOut.count(i))
                {
                    std::int64_t e = n0 * (u - g.U(info.a)) + n1 * (v - g.V(info.a)) + n2 * (p->d - pa->d);
                    e = e < 0 ? -e : e;
                    worst = std::max(worst, e);
                }
                if (bPlane)
                {
                    std::int64_t e = n0 * (u - g.U(info.a)) + n1 * (v - g.V(info.a)) + n2 * (p->d - pa->d);
                    worstPoint = std::max(worstPoint, e < 0 ? -e : e);
                }
            }
        }
        if (t->nPix != nPix)
            Line(out) << "triangle #" << k << ": nPix " << t->nPix << ", its closed triangle has " << nPix << " pixels";
        if (options.bPoints)
        {
            if (t->nPts != nPts)
                Line(out) << "triangle #" << k << ": nPts " << t->nPts << ", its pixels have " << nPts << " points";
            else if (!bPointsMatch)
                Line(out) << "triangle #" << k << ": ppPts is not the row-major list of its points";
        }
        const bool bValid = !(t->flags & QEX_TRIANGLE_INVALID);
        if (options.bRefined && bPlane)
        {
            // Deviations are scaled by N2, so the tolerance is scaled too instead of dividing.
            // With N = (0,-12,12) from A at d = 10, a point at (1,1) with d = 13 gives 24, or 2
            // disparities, within 12 * 4 = 48.
            if (bValid && worstPoint > n2 * view.uvdTol)
                Line(out) << "triangle #" << k << " is valid but a point lies "
                          << static_cast<double>(worstPoint) / static_cast<double>(n2 ? n2 : 1)
                          << " disparities off its plane";
            const bool bFits = worst <= n2 * view.uvdTol;
            // Triangles under 20 pixels count as filled. The percentage is cut to an integer: 10
            // points on 21 pixels give 47, which fails a minimum of 50.
            const bool bFilled = nPix < 20 || static_cast<std::int64_t>(nPts) * 100 / nPix >= view.minFillPerc;
            // A triangle whose points all lie exactly on its plane (worst of 0) is not reported
            // here, however sparse it is.
            if (n2 > 0 && worst != 0 && !(bFits && bFilled))
                Line(out) << "triangle #" << k << " " << g.Pix(info.a) << g.Pix(info.b) << g.Pix(info.c)
                          << " would still be split (deviation " << worst << ", N2 " << n2 << ", " << nPts << "/"
                          << nPix << " points)";
        }
        if (options.bValidity && bPlane)
        {
            const double len = std::sqrt(double(n0) * n0 + double(n1) * n1 + double(n2) * n2);
            const std::int64_t lenN = static_cast<std::int64_t>(std::floor(len + 0.5));
            // The tests for zero pixels and zero lenN stand before the divisions they guard. N =
            // (0,-12,12) has lenN 17 and 12000 / 17 = 705, which passes; N = (0,-300,12) has lenN
            // 300 and gives 40, which is too steep.
            const bool bInvalid = nPix == 0 || static_cast<std::int64_t>(nPts) * 100 / nPix < view.minFillPerc ||
                                  lenN == 0 || n2 * 1000 / lenN < 100;
            // One name means invalid and the other valid, so equal values are the disagreement
            // between rule and flag.
            if (bInvalid == bValid)
                Line(out) << "triangle #" << k << " " << g.Pix(info.a) << g.Pix(info.b) << g.Pix(info.c) << " is "
                          << (bValid ? "valid" : "invalid") << " against the validity rules";
            // std::dec has to follow, because the stream is shared and would print the numbers of
            // later messages in hex.
            if (t->flags & ~QEX_TRIANGLE_INVALID)
                Line(out) << "triangle #" << k << ": object flags 0x" << std::hex << t->flags << std::dec
                          << " beyond the invalid bit";
        }
    }
    for (int v = 0; v < H; ++v)
    {
        for (int u = 0; u < W; ++u)
        {
            const int i = v * W + u;
            const bool bIn = inRect(i);
            if (!tris.empty() && bIn && cover[i] == 0)
                Line(out) << "pixel " << g.Pix(i) << " lies in no triangle";
            if (!bIn && cover[i] != 0)
                Line(out) << "pixel " << g.Pix(i) << " outside the rectangle lies in a triangle";
            // lastCover is null where no triangle reaches, so this also demands a null map entry
            // there.
            if (view.ppTriangleMap && view.ppTriangleMap[i] != lastCover[i])
                Line(out) << "pixel " << g.Pix(i) << ": triangle map entry is not the last triangle holding it";
            const QEXDepthPoint* p = view.ppPointMap[i];
            if (options.bPoints && p && view.ppTriangleMap && p->pTriangle != view.ppTriangleMap[i])
                Line(out) << "point " << g.Pix(i) << ": pTriangle is not its triangle-map entry";
        }
    }

    // Delaunay: the legality test of the flip on every interior edge.
    if (options.bDelaunay)
    {
        for (const QEXEdge* h : halfEdges)
        {
            const QEXEdge* tw = h->pTwin;
            // Comparing the origins picks one half-edge of each pair, so an edge is tested once.
            // Border edges have a triangle on one side only and cannot be flipped.
            if (!tw || h->iPix > tw->iPix || !h->pTriangle || !tw->pTriangle || !h->pNext || !h->pPrev)
                continue;
            const std::int64_t au = g.U(h->iPix), av = g.V(h->iPix);
            const std::int64_t bu = au + h->du, bv = av + h->dv;
            // The next edge in the ring leads to the third corner c of this triangle, the previous
            // one to the corner d across the edge.
            const std::int64_t cu = au + h->pNext->du, cv = av + h->pNext->dv;
            const std::int64_t du = au + h->pPrev->du, dv = av + h->pPrev->dv;
            const double caU = double(au - cu), caV = double(av - cv), cbU = double(bu - cu), cbV = double(bv - cv);
            const double daU = double(au - du), daV = double(av - dv), dbU = double(bu - du), dbV = double(bv - dv);
            const double crossC = caU * cbV - caV * cbU;
            const double dotC = caU * cbU + caV * cbV;
            const double crossD = dbU * daV - dbV * daU;
            const double dotD = dbU * daU + dbV * daV;
            // The sum has the sign of sin(C + D), the angles facing the edge, and is negative when
            // they exceed 180 degrees. Edge (0,0)-(4,0) with corners (2,1) and (2,-1) gives 4 * -3
            // + -3 * 4 = -24 and is reported. Four corners on one circle give 0, so either
            // diagonal passes.
            if (crossC * dotD + dotC * crossD < 0.0)
                Line(out) << "edge " << g.Pix(h->iPix) << " - " << g.Pix(tw->iPix) << " is not locally Delaunay";
        }
    }

    // Edge and vertex lists of the triangulation.
    if (const QEXTriangulation* tri = view.pTriangulation)
    {
        std::unordered_set<const QEXEdge*> listed;
        int nNodes = 0;
        // The node limit ends the walk if the chain loops. A planar mesh on W * H vertices has
        // fewer than 6 * W * H half-edges, so a correct list stays below it.
        for (const QEXEdgeNode* node = tri->edges.pFirst; node && nNodes <= 8 * W * H; node = node->pNext, ++nNodes)
        {
            if (!listed.insert(node->pEdge).second)
                Line(out) << "edge list holds a half-edge twice";
            if (!known.count(node->pEdge))
                Line(out) << "edge list holds a half-edge that is not part of the mesh";
        }
        // The opposite direction of the test above; it stops at the first missing half-edge to
        // keep the report short.
        for (const QEXEdge* h : halfEdges)
            if (!listed.count(h))
            {
                Line(out) << "half-edge from " << g.Pix(h->iPix) << " is missing from the edge list";
                break;
            }
        if (tri->nVertices != static_cast<int>(nOut.size()))
            Line(out) << "nVertices " << tri->nVertices << ", the mesh has " << nOut.size() << " vertices";
        std::unordered_set<int> seen;
        int nVertexNodes = 0;
        for (const QEXEdgeNode* node = tri->vertices.pFirst; node && nVertexNodes <= W * H;
             node = node->pNext, ++nVertexNodes)
        {
            const QEXEdge* e = node->pEdge;
            // Checked before e->iPix is read. The node still counts in nVertexNodes, because
            // continue runs the loop's increment.
            if (!e || !known.count(e))
            {
                Line(out) << "vertex list holds a half-edge that is not part of the mesh";
                continue;
            }
            if (!seen.insert(e->iPix).second)
                Line(out) << "vertex " << g.Pix(e->iPix) << " is listed twice";
            if (tri->ppVertex && tri->ppVertex[e->iPix] != node)
                Line(out) << "ppVertex of " << g.Pix(e->iPix) << " is not its vertex-list node";
        }
        if (nVertexNodes != static_cast<int>(nOut.size()))
            Line(out) << "vertex list has " << nVertexNodes << " nodes for " << nOut.size() << " vertices";
        // The list walk checks the entries of listed vertices; this scan finds entries left on
        // pixels that are no vertex, and reports the first.
        if (tri->ppVertex)
            for (int i = 0; i < W * H; ++i)
                if (tri->ppVertex[i] && !nOut.count(i))
                {
                    Line(out) << "ppVertex of " << g.Pix(i) << " is set, but it is no vertex";
                    break;
                }
    }
    return out.Take();
}
} // namespace segmira_test
