/** @file
  Compile-time layout checks for the Zelk headers: ZELK_STATIC_ASSERT and
  ZELK_OFFSET_OF work in C99, C11 and C++ alike. In C99, which has no static
  assertion, a failed check declares an array of negative size.
**/
#ifndef ZELK_LAYOUT_CHECK_H_
#define ZELK_LAYOUT_CHECK_H_

#ifndef ZELK_OFFSET_OF
#if defined(__GNUC__) || defined(__clang__)
#define ZELK_OFFSET_OF(Type, Field) __builtin_offsetof (Type, Field)
#else
#include <stddef.h>
#define ZELK_OFFSET_OF(Type, Field) offsetof (Type, Field)
#endif
#endif

/* Name must be unique among the checks: it names the C99 fallback's typedef. */
#ifndef ZELK_STATIC_ASSERT
#if defined(__cplusplus)
#define ZELK_STATIC_ASSERT(Expression, Name) static_assert (Expression, #Name)
#elif defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L
#define ZELK_STATIC_ASSERT(Expression, Name) _Static_assert (Expression, #Name)
#else
#define ZELK_STATIC_ASSERT(Expression, Name) typedef char ZelkCheck_##Name[(Expression) ? 1 : -1]
#endif
#endif

#endif
