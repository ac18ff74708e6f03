// A port argument, as any command line may give it: parsePortNumber yields the value "%d" scans
// wherever that value is defined, and ends the tool with status 1 and "invalid port TEXT" on
// standard error exactly when no value converts.
#include <cstdint>
#include <cstring>
#include <string>

#include "conventions/commandline.h"
#include "ending.h"
#include "scan_rule.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  // An argument ends at its first zero byte, as the command line hands it over.
  const auto* text = reinterpret_cast<const char*>(data);
  std::string argument(text, strnlen(text, size));
  Scan expected = scanDecimal(argument);
  int portNumber = 0;
  Ending ending = runToEnd([&] { portNumber = parsePortNumber(argument.c_str()); });
  if (!expected.converts) {
    require(ending.ended && ending.status == 1, "an argument without a number did not end the tool with status 1");
    require(ending.said == "invalid port " + argument + "\n", "the refusal is not \"invalid port ARGUMENT\"");
    return 0;
  }
  require(!ending.ended, "an argument with a number ended the tool");
  require(ending.said.empty(), "an accepted argument said something on standard error");
  require(!expected.fits || portNumber == expected.value, "the port is not the value the digits spell");
  return 0;
}
