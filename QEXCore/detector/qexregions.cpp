#include "detector/qexplanarsurfacedetector.h"

void CQEXPlanarSurfaceDetector::SegmentRegions(CQEXClass* /*pRegions*/, CQEXClass* /*pSecond*/,
                                               CQEXClass* /*pThird*/, CQEXClass* /*pFourth*/, unsigned /*flags*/)
{
}
