// kinds.cpp - the kinds of line this build knows, by their name in
// norvak.conf ("lines = KIND", "lines.N = KIND").
#include "control/lines/line.h"
#include "control/lines/sim/simline.h"

namespace norvakctl {

const std::map<std::string, LineKindFactory>& LineKinds()
{
    static const std::map<std::string, LineKindFactory> kinds = {
        {"sim", MakeSimLineKind},
    };
    return kinds;
}

} // namespace norvakctl
