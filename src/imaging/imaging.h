// Image helpers on Leptonica (decode, grey, rotate, resize, JPEG) and the PDF
// writer on libharu.
#pragma once
