# Doxygen input filter: the comment that opens every header, right below `#pragma once` and a
# blank line, describes the file. The blank line becomes `/// \file`, so line numbers stay.
1{
  /^#pragma once$/{
    n
    s|^$|/// \\file|
  }
}
