// Sets and clears environment variables of the test process (the stores and the settings
// file are found through them).
#pragma once

namespace vex::test {

// value null: removes the variable. The places the platform took from the environment
// (the POSIX registry's stores) are taken from it again.
void setEnvironment(const char* name, const char* value);

}  // namespace vex::test
