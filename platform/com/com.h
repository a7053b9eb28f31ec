// Everything of the COM subset.
#pragma once

#include "apartment.h"
#include "bstr.h"
#include "comobject.h"
#include "comtypes.h"
#include "connpoint.h"
#include "dispatch.h"
#include "errors.h"
#include "guid.h"
#include "ole.h"
#include "persist.h"
#include "registry.h"
#include "textbuffer.h"
#include "unknown.h"
#include "variant.h"
