/*
 * Verifies a grown convex hull and a finished labelling by walking their half-edges, stopping at
 * the first broken invariant with a message in the result. The hull check runs in a fixed order
 * because later stages follow links that earlier ones tested: face cycles collect the half-edges,
 * these are compared with their twins and rings, and only then are planes, convexity and support
 * lists examined. The label check counts triangles per label, then floods from one triangle of a
 * segment to see whether it reaches that count. The checked records are only read.
 */
#include "convex_checker.h"

#include "mesh/QEXSegmentation.h"

#include <cmath>
#include <map>
#include <set>
#include <sstream>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace segmira_test
{
namespace
{
// The components are 64 bits wide so that the cross and dot products built from them are not
// formed in int.
struct Vec
{
    long long u, v, d;
};

Vec At(QEXDepthPoint* const* ppPointMap, int iPix)
{
    const QEXDepthPoint* p = ppPointMap[iPix];
    return {p->u, p->v, p->d};
}

// Signed distance of p from the plane of f, scaled by |N|: 0 on the plane, positive on the inner
// side, negative where the face sees p. Divide by lenN to get pixel and disparity units.
long long Dist(const CQEX2DRegion2* f, const Vec& p)
{
    return f->offset - (static_cast<long long>(f->N[0]) * p.u + static_cast<long long>(f->N[1]) * p.v +
                        static_cast<long long>(f->N[2]) * p.d);
}

std::string Pix(int iPix)
{
    return "vertex " + std::to_string(iPix);
}

std::vector<const CQEX2DRegion2*> Objects(const CQEXClass& c)
{
    std::vector<const CQEX2DRegion2*> out;
    for (const QEXPtrChainElement* e = c.Chain.pFirst; e; e = e->pNext)
        out.push_back(static_cast<const CQEX2DRegion2*>(e->pRecord));
    return out;
}
} // namespace

HullCheck CheckConvexHull(const CQEXClass& faceClass, const CQEXClass& triangleClass, int k, int thr,
                          QEXDepthPoint* const* ppPointMap)
{
    HullCheck r;
    std::vector<const CQEX2DRegion2*> faces;
    for (const CQEX2DRegion2* f : Objects(faceClass))
        if (!(f->flags & QEX_FACE_REMOVED))
            faces.push_back(f);
    r.nFaces = static_cast<int>(faces.size());
    std::unordered_set<const CQEX2DRegion2*> alive(faces.begin(), faces.end());

    // Faces: cycles of three half-edges that carry the face.
    std::unordered_set<const QEXEdge*> halfEdges;
    // Each failure returns at once through the comma operator, so counts not reached yet keep
    // their initial 0.
    for (const CQEX2DRegion2* f : faces)
    {
        const QEXEdge* e = f->pEdge;
        if (!e)
            return r.error = "a face without a half-edge", r;
        int n = 0;
        do
        {
            if (e->pTriangle != f)
                return r.error = "a half-edge of a face cycle carries another face", r;
            // One shared set for all faces catches a half-edge claimed twice, and it is the input
            // of the twin and ring checks below.
            if (!halfEdges.insert(e).second)
                return r.error = "a half-edge lies on two face cycles", r;
            if (!e->pNext || !e->pNext->pTwin)
                return r.error = "a half-edge without pNext or twin", r;
            // Steps backwards round the face: from A->B, pNext is A->C and its twin C->A, so the
            // order is A->B, C->A, B->C. The counter stops a cycle that never returns to its
            // start.
            e = e->pNext->pTwin;
        } while (e != f->pEdge && ++n < 4);
        // The closing step ends the loop before n is incremented, so three half-edges leave n at
        // 2; a cycle of two leaves 1 and one of four leaves 3.
        if (n != 2)
            return r.error = "a face cycle that is not a triangle", r;
    }
    r.nHalfEdges = static_cast<int>(halfEdges.size());

    // Half-edges: twins, rings, face across.
    std::unordered_map<int, std::vector<const QEXEdge*>> byOrigin;
    for (const QEXEdge* e : halfEdges)
    {
        byOrigin[e->iPix].push_back(e);
        const QEXEdge* t = e->pTwin;
        if (!t || t->pTwin != e)
            return r.error = "twin of twin is not the half-edge itself", r;
        if (!halfEdges.count(t))
            return r.error = "a twin lies on no face of the hull", r;
        if (!e->pNext || !e->pPrev || e->pNext->pPrev != e || e->pPrev->pNext != e)
            return r.error = "pNext and pPrev are not inverse at " + Pix(e->iPix), r;
        if (e->pNext->iPix != e->iPix)
            return r.error = "a ring leaves its origin at " + Pix(e->iPix), r;
        // The twin B->A belongs to the face on the other side of A->B, which must also be the face
        // carried by the predecessor of A->B in the ring of A.
        if (t->pTriangle != e->pPrev->pTriangle)
            return r.error = "the face across an edge is not that of its pPrev at " + Pix(e->iPix), r;
        if (!alive.count(e->pTriangle))
            return r.error = "a half-edge carries a removed face", r;
        if (e->flags & QEX_EDGE_HORIZON)
            return r.error = "a horizon mark was left", r;
        const QEXDepthPoint* a = ppPointMap[e->iPix];
        const QEXDepthPoint* b = ppPointMap[t->iPix];
        if (e->du != b->u - a->u || e->dv != b->v - a->v)
            return r.error = "du, dv do not match the points at " + Pix(e->iPix), r;
    }
    for (const auto& [iPix, out] : byOrigin)
    {
        std::size_t n = 0;
        const QEXEdge* e = out.front();
        // The bound on n ends the walk when pNext runs into a loop that misses the first
        // half-edge. Two separate rings of 3 at one vertex give n = 3 against a size of 6.
        do
        {
            ++n;
            e = e->pNext;
        } while (e != out.front() && n <= out.size());
        if (n != out.size())
            return r.error = "the half-edges of " + Pix(iPix) + " form more than one ring", r;
    }
    r.nVertices = static_cast<int>(byOrigin.size());
    // Each edge is two half-edges, hence the halving. A tetrahedron gives 4 - 12 / 2 + 4 = 2,
    // while two separate tetrahedra give 8 - 12 + 8 = 4 and fail.
    if (r.nVertices - r.nHalfEdges / 2 + r.nFaces != 2)
        return r.error = "the hull is not a closed surface of genus 0 (V - E + F != 2)", r;

    // Planes, exact.
    for (const CQEX2DRegion2* f : faces)
    {
        // A and B are the ends of pEdge and C is the far end of its pNext. Integer arithmetic lets
        // the normal and offset be compared for equality, without a tolerance.
        const Vec A = At(ppPointMap, f->pEdge->iPix);
        const Vec B = At(ppPointMap, f->pEdge->pTwin->iPix);
        const Vec C = At(ppPointMap, f->pEdge->pNext->pTwin->iPix);
        const Vec p{C.u - A.u, C.v - A.v, C.d - A.d};
        const Vec q{B.u - A.u, B.v - A.v, B.d - A.d};
        const long long N[3] = {p.v * q.d - p.d * q.v, p.d * q.u - p.u * q.d, p.u * q.v - p.v * q.u};
        if (N[0] != f->N[0] || N[1] != f->N[1] || N[2] != f->N[2])
            return r.error = "a face normal is not (C - A) x (B - A)", r;
        if (N[0] * A.u + N[1] * A.v + N[2] * A.d != f->offset)
            return r.error = "a face offset is not N . A", r;
        const double len = std::sqrt(static_cast<double>(N[0] * N[0] + N[1] * N[1] + N[2] * N[2]));
        if (f->lenN != static_cast<int>(std::floor(len + 0.5)))
            return r.error = "a face lenN is not |N| rounded", r;
    }

    // Convex: every hull vertex on the inner side of every face.
    for (const auto& [iPix, out] : byOrigin)
        for (const CQEX2DRegion2* f : faces)
            if (Dist(f, At(ppPointMap, iPix)) < 0)
                return r.error = "a face sees the hull " + Pix(iPix), r;

    // Support lists.
    std::set<int> segmentVertices;
    for (const CQEX2DRegion2* t : Objects(triangleClass))
    {
        if (t->iLabel != k || !t->pEdge)
            continue;
        const QEXEdge* e = t->pEdge;
        do
        {
            // Collects the origins of the triangle's half-edges; the set removes vertices shared
            // by neighbouring triangles.
            segmentVertices.insert(e->iPix);
            e = e->pNext->pTwin;
        } while (e != t->pEdge);
    }
    r.nSegmentVertices = static_cast<int>(segmentVertices.size());
    std::map<int, int> entries;
    for (const CQEX2DRegion2* f : faces)
    {
        // On hull faces ppPts holds half-edges, not points, so the entries must be read through
        // this cast; the supporting vertex is the origin of the half-edge.
        QEXEdge* const* pp = reinterpret_cast<QEXEdge* const*>(f->ppPts);
        for (int i = 0; i < f->nPts; ++i)
        {
            const int iPix = pp[i]->iPix;
            // This test must come before the division below: N[2] < 0 means |N| is at least 1, and
            // lenN was shown to be |N| rounded, so it cannot be zero.
            if (f->N[2] >= 0)
                return r.error = "a face that is no front face supports " + Pix(iPix), r;
            // Integer division drops the fraction. With thr = 2 and lenN = 10, a scaled distance
            // of 29 gives 2 and passes, while 30 gives 3 and fails.
            if (Dist(f, At(ppPointMap, iPix)) / f->lenN > thr)
                return r.error = Pix(iPix) + " lies beyond the threshold of its face", r;
            // A vertex listed three times adds 2 here. Repeated and foreign entries are only
            // counted, so the caller decides whether they matter.
            if (++entries[iPix] > 1)
                ++r.nRepeated;
            if (!segmentVertices.count(iPix))
                ++r.nForeign;
        }
    }
    for (int iPix : segmentVertices)
        if (!entries.count(iPix))
            return r.error = "segment " + Pix(iPix) + " is in no support list", r;
    return r;
}

LabelCheck CheckConvexLabels(const CQEXClass& triangleClass, int nSegments)
{
    LabelCheck r;
    r.nSegments = nSegments;
    std::vector<const CQEX2DRegion2*> tris = Objects(triangleClass);
    // A negative nSegments yields empty tables; any valid triangle then fails the range test
    // before they are indexed.
    std::vector<int> size(static_cast<std::size_t>(std::max(nSegments, 0)), 0);
    std::vector<const CQEX2DRegion2*> first(size.size(), nullptr);
    for (const CQEX2DRegion2* t : tris)
    {
        const bool bValid = !(t->flags & QEX_TRIANGLE_INVALID);
        if (!bValid)
        {
            if (t->iLabel != -1)
                return r.error = "an invalid triangle has a label", r;
            continue;
        }
        if (t->iLabel < 0 || t->iLabel >= nSegments)
            return r.error = "a valid triangle has label " + std::to_string(t->iLabel), r;
        // Counts the valid triangles of the label and keeps the first one as the seed of the
        // flood.
        if (size[static_cast<std::size_t>(t->iLabel)]++ == 0)
            first[static_cast<std::size_t>(t->iLabel)] = t;
    }
    for (int s = 0; s < nSegments; ++s)
    {
        if (size[static_cast<std::size_t>(s)] == 0)
            return r.error = "label " + std::to_string(s) + " is not used", r;
        // Flood through edges shared with triangles of the same label.
        std::unordered_set<const CQEX2DRegion2*> seen{first[static_cast<std::size_t>(s)]};
        std::vector<const CQEX2DRegion2*> stack{first[static_cast<std::size_t>(s)]};
        while (!stack.empty())
        {
            const CQEX2DRegion2* t = stack.back();
            stack.pop_back();
            const QEXEdge* e = t->pEdge;
            do
            {
                const CQEX2DRegion2* o = e->pTwin->pTriangle;
                // The neighbour is null on the mesh border. Inserting into seen before pushing
                // puts each triangle on the stack at most once, which ends the flood.
                if (o && o->iLabel == s && !(o->flags & QEX_TRIANGLE_INVALID) && seen.insert(o).second)
                    stack.push_back(o);
                e = e->pNext->pTwin;
            } while (e != t->pEdge);
        }
        // With 5 triangles split into groups of 3 and 2, the flood from the first group sees 3,
        // which differs from 5. Triangles that touch only at a vertex do not count as connected.
        if (static_cast<int>(seen.size()) != size[static_cast<std::size_t>(s)])
            return r.error = "segment " + std::to_string(s) + " is not connected through its triangles", r;
    }
    return r;
}
} // namespace segmira_test
