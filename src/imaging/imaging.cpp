#include "imaging/imaging.h"
