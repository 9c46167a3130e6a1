#include "camera/qex3dpose.h"
