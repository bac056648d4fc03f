// URL query building for node requests.
#ifndef QUILLCAST_QUERY_H_
#define QUILLCAST_QUERY_H_

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quillcast {

// Escapes `text` as a query component: ASCII letters, digits and "-_.~" stay,
// a space becomes "+", every other byte becomes "%XX" (upper-case hex).
std::string QueryEscape(std::string_view text);

// Escapes `segment` as one segment of a URL's path: the same, but a space
// becomes "%20", since "+" in a path is a plus.
std::string PathSegmentEscape(std::string_view segment);

using QueryPairs = std::vector<std::pair<std::string, std::string>>;

// "k=v&k=v..." with keys in ascending byte order; pairs with the same key keep
// their order. Keys and values are escaped by QueryEscape.
std::string EncodeQuery(QueryPairs pairs);

}  // namespace quillcast

#endif  // QUILLCAST_QUERY_H_
