// webcommand.cpp - see webcommand.h.
#include "tools/norvak-messages/web/webcommand.h"

#include <ostream>

#include "tools/norvak-messages/messages.h"

namespace norvakmessages::web {

bool IsWebCommand(const std::vector<std::string>& args) { return false; }

int RunWebCommand(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  return kExitUsage;
}

}  // namespace norvakmessages::web
