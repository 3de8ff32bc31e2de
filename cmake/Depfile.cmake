# Names the main source of a firmware object by its absolute path in the
# object's dependency file (cmake -P -DDEPFILE=<file> -DSOURCE=<relative path>
# -DABSOLUTE=<absolute path>). The compiler is given the source by its path
# from the tree's root, which it writes as the first dependency; the build
# reads dependency paths from another folder.
file(READ ${DEPFILE} text)
string(FIND "${text}" " ${SOURCE}" at)
if(at EQUAL -1)
  message(FATAL_ERROR "${DEPFILE} does not name ${SOURCE}")
endif()
string(LENGTH " ${SOURCE}" length)
string(SUBSTRING "${text}" 0 ${at} head)
math(EXPR rest "${at} + ${length}")
string(SUBSTRING "${text}" ${rest} -1 tail)
file(WRITE ${DEPFILE} "${head} ${ABSOLUTE}${tail}")
