// Python code that runs what it downloads or decodes, whatever names its imports gave the
// functions involved.
#pragma once

#include <string>
#include <string_view>

namespace rookhollow::scan {

// The first exec(...) or eval(...) of the source whose argument calls a decoding function
// (base64, zlib, gzip, bz2, lzma, marshal, codecs, binascii) or an HTTP client (requests,
// httpx, urllib, urllib2, urllib3), by its module's name, an alias of the module, or a name
// imported from it; "" when there is none. The match runs from exec or eval to the closing
// parenthesis (at most a few hundred bytes).
std::string python_exec_of_fetch_or_decode(std::string_view source);

}  // namespace rookhollow::scan
