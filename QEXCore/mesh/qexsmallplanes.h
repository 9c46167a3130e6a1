// Small planes from the pixels the pixel refinement left without a segment ("PSD.Refine.Small",
// mesh/qexrefine.h), taken after the refit and before the triangles get their segments.
//
// The mesh gives thin strips (a narrow face beside a large one, the side of a step seen at a grazing
// angle) too few triangles for a segment of the minimum size, and the refinement then leaves their
// pixels unlabelled when no neighbour's plane explains them. Here each 4-connected region of
// unlabelled valid pixels (but the spikes of pSpikes when given, mesh/qexspikes.h) with at least
// "PSD.Refine.Small" pixels becomes a segment of its own when its least-squares plane
// d = a*u + b*v + c explains it: the RMS distance of its pixels from that
// plane in (u, v, d), RMS(d residual) / sqrt(1 + a^2 + b^2), is below
// t = max(1, "PSD.Refine.SmallTolerance" * n), n the frame's noise level. The distance across the
// plane rather than along d, because a steep face's disparities jump by tens of units between
// neighbouring pixels whatever its flatness. Other regions stay unlabelled.
//
// In:  the detector's planarLabels and planarSegmentTable for segments 0 .. nSegments - 1 (the refined
//      ones), pointDisparity with its valid range, the noise level (disparity units).
// Out: the new segments appended to pSegments (class order = numbers nSegments, nSegments + 1, ...),
//      with their least-squares Plane, nPix = nPts = their pixels, piPix (row-major, from pMem), iLabel
//      and Index; planarLabels and planarSegmentTable updated. Returns the number of new segments; none
//      when "PSD.Refine.Small" is 0 or below.
//
// Storage: scratch arrays from pScratch, pixel lists and segment objects from the pools (nothing from
// the heap). Linear in the pixels, but for sorting each new segment's pixels.
#pragma once

#include "mem/qexmem.h"
#include "object/qexobject.h"

class CQEXPlanarSurfaceDetector;

int AddSmallPlanes(CQEXPlanarSurfaceDetector& detector, CQEXMem* pScratch, CQEXClass* pSegments,
                   CQEXMem* pMem, int nSegments, double noise, const unsigned char* pSpikes = nullptr);
