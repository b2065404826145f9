// Unicode's simple case folding, for names that compare without regard to case as the
// Windows registry compares its key and value names (the POSIX registry's store).
#pragma once

namespace os::posix {

// The code point that `c` compares as when case is ignored (CaseFolding.txt, statuses C
// and S: mostly the lowercase form); `c` itself when it has none. Generated:
// platform/posix/tables/make_case_folding.py writes platform/posix/case_folding.cpp.
char32_t simpleCaseFold(char32_t c);

}  // namespace os::posix
