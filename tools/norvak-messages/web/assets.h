// assets.h - the page's files, compiled into the tool from web/page/ (made
// by web/embed.cmake at build time): nothing to find at run time.
#pragma once

#include <cstddef>

namespace norvakmessages::web {

struct PageAsset {
  const char* path;  ///< as requested: "/", "/app.js", ...
  const char* type;  ///< its Content-Type
  const unsigned char* data;
  size_t size;
};

extern const PageAsset kPageAssets[];
extern const size_t kPageAssetCount;

}  // namespace norvakmessages::web
