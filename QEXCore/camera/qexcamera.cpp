/*
 * Frees a camera's two image buffers at destruction, leaving alone pixels that a descriptor merely
 * borrows.
 */
#include "camera/qexcamera.h"

#include <cstdlib>

namespace
{
void ReleaseImage(QEXImageDesc& image)
{
    if (image.pData && image.bOwnsData == 1)
        std::free(image.pData);
    image.pData = nullptr;
    image.bOwnsData = 0;
}
} // namespace

CQEXCamera::~CQEXCamera()
{
    ReleaseImage(InputImage);
    ReleaseImage(RectifiedImage);
}
