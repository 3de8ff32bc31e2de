/* ZELK_STATIC_ASSERT in C99, which has no static assertion: a true check must
   compile cleanly under -pedantic, a false one must stop the compiler
   (ZELK_FALSE_CHECK is defined for the second run). */
#include "ZelkLayoutCheck.h"

struct C99Pair {
  char A;
  int B;
};
ZELK_STATIC_ASSERT (ZELK_OFFSET_OF (struct C99Pair, B) == sizeof (int), C99True);
#ifdef ZELK_FALSE_CHECK
ZELK_STATIC_ASSERT (sizeof (struct C99Pair) == 1, C99False);
#endif
