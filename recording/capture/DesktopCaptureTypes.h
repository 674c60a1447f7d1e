#pragma once
// Value types shared by desktop capture and everything that places layers on
// a frame. The normalised rectangle is the edit model's; the capture engine
// adds its mode, frame and annotation records beside it.

#include "recording/edit/RectN.h"
