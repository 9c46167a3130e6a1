#pragma once

// The program's version, as `segmira --version` prints it.
const char* SegmiraVersion();
