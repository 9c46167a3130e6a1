/*
 * Turns a short list of points and triangles into the linked half-edge mesh that segmentation
 * tests work on. Build fills the point map first, then creates half-edge pairs while orienting the
 * triangles, sorts the half-edges round each vertex into rings, and uses those rings to detect
 * overlaps. Plane fields and scan areas come last because they read corners through the finished
 * rings. Points, maps and the pool belong to the builder, so the records are usable only while it
 * exists. MakeGridMesh merely produces input for Build.
 */
#include "mesh_builder.h"

#include <algorithm>
#include <cmath>
#include <sstream>

namespace segmira_test
{
namespace
{
const CQEX2DRegion2 g_trianglePrototype;

// Directions in increasing atan2(dv, du): first dv < 0 (angles in (-pi, 0)), then [0, pi), then pi.
int HalfOf(const QEXEdge* e)
{
    if (e->dv < 0)
        return 0;
    if (e->dv > 0 || e->du > 0)
        return 1;
    return 2;
}

// Orders by exact integer arithmetic instead of atan2. Inside one half the directions span less
// than pi, so a positive cross product means a comes first: (1, 0) before (0, 1) gives 1. Across
// halves the sign says nothing, as (1, 0) and (-1, 0) give 0, so the half is compared first.
bool AngleBefore(const QEXEdge* a, const QEXEdge* b)
{
    const int ha = HalfOf(a);
    const int hb = HalfOf(b);
    if (ha != hb)
        return ha < hb;
    return static_cast<long long>(a->du) * b->dv - static_cast<long long>(a->dv) * b->du > 0;
}

// Returns false in every case so that callers can report and leave in one statement; a null error
// drops the message.
bool Fail(std::string* error, const std::string& message)
{
    if (error)
        *error = message;
    return false;
}

// Sets the attribute offsets by hand before Init. In regions attribute 7 follows attribute 5, so
// its offset is one attribute size and the object starts with two of them; faces carry attribute 5
// alone. The three pool pointers of both classes lead to the same pool.
void LayOutLikeActiveImage(CQEXMem* pMem, CQEXClass& regions, CQEXClass& faces)
{
    const int pointer = QEXAttributeSize(5);
    for (CQEXClass* c : {&regions, &faces})
    {
        c->pMem = pMem;
        c->pMemArray = pMem;
        c->pMem2 = pMem;
    }
    regions.DataOffset5 = 0;
    regions.Layout[5] = 0;
    regions.DataOffset7 = pointer;
    regions.Layout[7] = pointer;
    regions.ObjectSize = 2 * pointer;
    regions.AddAttribute(8);
    regions.NumLists = 1;
    regions.ListIndex7 = 0;
    regions.Init();

    faces.DataOffset5 = 0;
    faces.Layout[5] = 0;
    faces.ObjectSize = pointer;
    faces.NumLists = 2;
    faces.ListIndex8 = 0;
    faces.ListIndex10 = 1;
    faces.Init();
}
} // namespace

MeshBuilder::MeshBuilder(int w, int h, int poolBytes) : width(w), height(h)
{
    mem.Create(poolBytes);
    LayOutLikeActiveImage(&mem, triangles, faces);
    pointMap.assign(static_cast<std::size_t>(w) * static_cast<std::size_t>(h), nullptr);
}

// The key is directed: (a, b) and (b, a) find the two twins of one edge. Arguments are indices
// into the point list, not pixels.
QEXEdge* MeshBuilder::Edge(int a, int b) const
{
    auto it = edgeByPoints.find({a, b});
    return it == edgeByPoints.end() ? nullptr : it->second;
}

// Nothing is reset on entry or after a failure, so a rejected mesh leaves its points in the map
// and a new attempt needs a new builder.
bool MeshBuilder::Build(const std::vector<MeshPoint>& input, const std::vector<MeshTriangle>& tris,
                        std::string* error)
{
    // Sized once before any address is taken: the point map stores pointers into this vector, and
    // growing it later would invalidate them.
    points.assign(input.size(), QEXDepthPoint{});
    for (std::size_t i = 0; i < input.size(); ++i)
    {
        const MeshPoint& m = input[i];
        if (m.u < 0 || m.u >= width || m.v < 0 || m.v >= height)
            return Fail(error, "point " + std::to_string(i) + " lies outside the image");
        const int iPix = m.v * width + m.u;
        if (pointMap[static_cast<std::size_t>(iPix)])
            return Fail(error, "point " + std::to_string(i) + " repeats a pixel");
        QEXDepthPoint& p = points[i];
        p.u = m.u;
        p.v = m.v;
        p.d = m.d;
        p.iPix = iPix;
        p.U[0] = m.u;
        p.U[1] = m.v;
        p.U[2] = m.d;
        pointMap[static_cast<std::size_t>(iPix)] = &p;
    }

    // Finds the half-edge a->b or creates it together with its twin, entering both directions in
    // the map. The reference e survives the second insertion because std::map does not move its
    // elements. The points must differ, otherwise both directions would share one key; the
    // repeated-point test below ensures that.
    auto halfEdge = [&](int a, int b)
    {
        QEXEdge*& e = edgeByPoints[{a, b}];
        if (!e)
        {
            QEXEdge* pNew = mem.New<QEXEdge>(2);
            for (int k = 0; k < 2; ++k)
            {
                const QEXDepthPoint& from = points[static_cast<std::size_t>(k == 0 ? a : b)];
                const QEXDepthPoint& to = points[static_cast<std::size_t>(k == 0 ? b : a)];
                QEXEdge& x = pNew[k];
                x.iPix = from.iPix;
                x.iDest = to.iPix;
                x.du = to.u - from.u;
                x.dv = to.v - from.v;
                x.len = static_cast<int>(std::floor(
                    std::sqrt(static_cast<double>(x.du) * x.du + static_cast<double>(x.dv) * x.dv) + 0.5));
                x.pTwin = &pNew[1 - k];
            }
            e = &pNew[0];
            edgeByPoints[{b, a}] = &pNew[1];
            edges.push_back(&pNew[0]);
            edges.push_back(&pNew[1]);
        }
        return e;
    };

    // Oriented corner lists; half-edges carry their triangle in face order A->B, B->C, C->A.
    std::vector<MeshTriangle> oriented;
    for (std::size_t t = 0; t < tris.size(); ++t)
    {
        MeshTriangle c = tris[t];
        const std::string name = "triangle " + std::to_string(t);
        for (int i : c)
            if (i < 0 || i >= static_cast<int>(points.size()))
                return Fail(error, name + " has a point index out of range");
        if (c[0] == c[1] || c[1] == c[2] || c[0] == c[2])
            return Fail(error, name + " repeats a point");
        const QEXDepthPoint& A = points[static_cast<std::size_t>(c[0])];
        const QEXDepthPoint& B = points[static_cast<std::size_t>(c[1])];
        const QEXDepthPoint& C = points[static_cast<std::size_t>(c[2])];
        // Twice the signed area. For A(0, 0), B(0, 4), C(4, 0) it is 0 * -4 - 4 * 4 = -16, so B
        // and C are swapped and the value becomes 16. The first corner stays in place, which keeps
        // pEdge starting there.
        const long long cross =
            static_cast<long long>(B.u - A.u) * (C.v - B.v) - static_cast<long long>(B.v - A.v) * (C.u - B.u);
        if (cross == 0)
            return Fail(error, name + " has no area");
        if (cross < 0)
            std::swap(c[1], c[2]);
        oriented.push_back(c);
        CQEX2DRegion2* T = g_trianglePrototype.NewIn(&triangles);
        triangleObjects.push_back(T);
        for (int i = 0; i < 3; ++i)
        {
            QEXEdge* e = halfEdge(c[static_cast<std::size_t>(i)], c[static_cast<std::size_t>((i + 1) % 3)]);
            // Neighbours with the same orientation run along their common edge in opposite
            // directions and so take different twins. Finding this half-edge occupied means both
            // triangles lie on the same side of it.
            if (e->pTriangle)
                return Fail(error, name + " overlaps another triangle along an edge");
            e->pTriangle = T;
        }
        T->pEdge = Edge(c[0], c[1]);
    }

    // Rings by angle.
    std::map<int, std::vector<QEXEdge*>> outgoing;
    for (QEXEdge* e : edges)
        outgoing[e->iPix].push_back(e);
    for (auto& [iPix, ring] : outgoing)
    {
        std::sort(ring.begin(), ring.end(), AngleBefore);
        for (std::size_t i = 0; i < ring.size(); ++i)
        {
            // The ring is closed: the last half-edge by angle leads back to the first.
            ring[i]->pNext = ring[(i + 1) % ring.size()];
            ring[(i + 1) % ring.size()]->pPrev = ring[i];
        }
    }

    // Each face lies between an edge and its pNext: pNext(A->B) must be A->C.
    for (std::size_t t = 0; t < oriented.size(); ++t)
    {
        const MeshTriangle& c = oriented[t];
        // Tested at all three corners. If a further edge leaves A between A->B and A->C, it
        // becomes pNext of A->B, which shows that another triangle reaches into this one.
        for (int i = 0; i < 3; ++i)
        {
            const int a = c[static_cast<std::size_t>(i)];
            const int b = c[static_cast<std::size_t>((i + 1) % 3)];
            const int prev = c[static_cast<std::size_t>((i + 2) % 3)];
            if (Edge(a, b)->pNext != Edge(a, prev))
                return Fail(error,
                            "triangle " + std::to_string(t) + " overlaps another triangle at a vertex");
        }
    }

    // Plane fields as the triangulation sets them.
    for (CQEX2DRegion2* T : triangleObjects)
    {
        const QEXEdge* e = T->pEdge;
        const QEXEdge* f = e->pNext;
        const int dA = pointMap[static_cast<std::size_t>(e->iPix)]->d;
        const int dB = pointMap[static_cast<std::size_t>(e->iDest)]->d;
        const int dC = pointMap[static_cast<std::size_t>(f->iDest)]->d;
        // Cross product of A->B and A->C in (u, v, d). N[2] involves no disparity and equals twice
        // the image area.
        int N[3] = {e->dv * (dC - dA) - (dB - dA) * f->dv, (dB - dA) * f->du - e->du * (dC - dA),
                    e->du * f->dv - e->dv * f->du};
        if (N[2] < 0)
            for (int& n : N)
                n = -n;
        for (int i = 0; i < 3; ++i)
            T->N[i] = N[i];
        const double len = std::sqrt(static_cast<double>(N[0]) * N[0] + static_cast<double>(N[1]) * N[1] +
                                     static_cast<double>(N[2]) * N[2]);
        T->lenN = static_cast<int>(std::floor(len + 0.5));
        // The zero test protects the division. The quotient is the normal's d share in
        // thousandths: corners (0, 0, 0), (10, 0, 0), (0, 10, 100) give N = (0, -1000, 100) and
        // lenN 1005, so 100000 / 1005 = 99 and the triangle is invalid. With 99 as the last
        // disparity lenN is 995, the quotient 100, and it is valid.
        T->flags = (T->lenN == 0 || N[2] * 1000 / T->lenN < 100) ? QEX_TRIANGLE_INVALID : 0;
        T->area2 = N[2];
        T->iLabel = -1;
    }

    // Scan areas: the pixels of each closed triangle, the points among them in row-major order; a
    // point on an edge shared by two triangles keeps the later one.
    for (CQEX2DRegion2* T : triangleObjects)
    {
        // The half-edges are A->B, B->C and C->A. Their origins are the three corners, so the box
        // taken from them encloses the triangle.
        const QEXEdge* e[3] = {T->pEdge, T->pEdge->pTwin->pPrev, T->pEdge->pNext->pTwin}; // face order
        int uMin = width, uMax = 0, vMin = height, vMax = 0;
        for (const QEXEdge* x : e)
        {
            const QEXDepthPoint* p = pointMap[static_cast<std::size_t>(x->iPix)];
            uMin = std::min(uMin, p->u);
            uMax = std::max(uMax, p->u);
            vMin = std::min(vMin, p->v);
            vMax = std::max(vMax, p->v);
        }
        std::vector<QEXDepthPoint*> inside;
        T->nPix = 0;
        for (int v = vMin; v <= vMax; ++v)
            for (int u = uMin; u <= uMax; ++u)
            {
                bool bIn = true;
                for (const QEXEdge* x : e)
                {
                    const QEXDepthPoint* o = pointMap[static_cast<std::size_t>(x->iPix)];
                    // A pixel is inside when it lies on the positive side of all three edges,
                    // which relies on the orientation fixed above. Zero counts as inside: corners
                    // (0, 0), (2, 0), (0, 2) give 6 pixels, and pixels on a shared edge are
                    // counted in both triangles.
                    bIn = bIn && static_cast<long long>(x->du) * (v - o->v) -
                                         static_cast<long long>(x->dv) * (u - o->u) >=
                                     0;
                }
                if (!bIn)
                    continue;
                ++T->nPix;
                if (QEXDepthPoint* p = pointMap[static_cast<std::size_t>(v) * width + u])
                {
                    inside.push_back(p);
                    p->pTriangle = T;
                }
            }
        T->nPts = static_cast<int>(inside.size());
        // The list is copied into the pool because the local vector ends with this iteration.
        T->ppPts = mem.NewUninitialised<QEXDepthPoint*>(inside.size() + 1);
        std::copy(inside.begin(), inside.end(), T->ppPts);
    }
    return true;
}

// Does not check the image bounds or the step; Build rejects points outside the image and, for a
// step of 0, repeated pixels.
MeshInput MakeGridMesh(int nu, int nv, int step, int u0, int v0,
                       const std::function<int(int u, int v)>& depth)
{
    MeshInput mesh;
    for (int j = 0; j < nv; ++j)
        for (int i = 0; i < nu; ++i)
        {
            const int u = u0 + i * step;
            const int v = v0 + j * step;
            mesh.points.push_back({u, v, depth(u, v)});
        }
    // With fewer than two rows or columns there are no cells and only points result.
    for (int j = 0; j + 1 < nv; ++j)
        for (int i = 0; i + 1 < nu; ++i)
        {
            const int tl = j * nu + i;
            const int tr = tl + 1;
            const int bl = tl + nu;
            const int br = bl + 1;
            // Both triangles are already listed in the orientation Build wants, so it swaps
            // nothing. For nu = 3, nv = 2 the first cell has tl = 0, tr = 1, bl = 3, br = 4 and
            // yields {0, 1, 4} and {0, 4, 3}.
            mesh.triangles.push_back({tl, tr, br});
            mesh.triangles.push_back({tl, br, bl});
        }
    return mesh;
}
} // namespace segmira_test
