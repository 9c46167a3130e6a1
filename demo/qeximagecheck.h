// A look at an image file's header before it is decoded, so that a small file declaring a huge size
// is refused before the decoder allocates room for it.
#pragma once

#include <string>

// The width and height that a PNG, BMP or PNM (PBM/PGM/PPM) header declares. Returns false when the
// file cannot be read or has none of these formats (the decoder then judges the file itself).
bool ReadImageHeaderSize(const std::string& path, long long& width, long long& height);

// False, with `error` naming the file and the declared size, when the header declares more than
// `maxPixels` pixels or a non-positive side; true otherwise (also for formats not recognised here).
bool ImageHeaderSizeAcceptable(const std::string& path, long long maxPixels, std::string& error);
