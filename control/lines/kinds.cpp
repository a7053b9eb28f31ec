// kinds.cpp - the kinds of line this build knows, by their name in
// norvak.conf ("lines = KIND", "lines.N = KIND"): "sim", the simulated exchange;
// "sip", SIP lines.
#include "control/lines/line.h"
#include "control/lines/sim/simline.h"
#include "control/lines/sip/sipline.h"

namespace norvakctl {

const std::map<std::string, LineKindFactory>& LineKinds()
{
    static const std::map<std::string, LineKindFactory> kinds = {
        {"sim", MakeSimLineKind},
        {"sip", MakeSipLineKind},
    };
    return kinds;
}

} // namespace norvakctl
