#include "poll/web/uScrapeNegotiation.h"

#include <algorithm>
#include <charconv>
#include <optional>
#include <string>

#include "common/uAsciiCase.h"

namespace tezora {

namespace {

std::string_view Trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t") + 1 - first);
}

// The next element of a list split at `separator` outside double quotes;
// consumes it and the separator from `rest`.
std::string_view NextElement(std::string_view& rest, char separator) {
  bool quoted = false;
  std::size_t i = 0;
  for (; i < rest.size(); ++i) {
    if (rest[i] == '\\' && quoted) {
      ++i;
    } else if (rest[i] == '"') {
      quoted = !quoted;
    } else if (rest[i] == separator && !quoted) {
      break;
    }
  }
  const std::string_view element = rest.substr(0, i);
  rest.remove_prefix(std::min(i + 1, rest.size()));
  return Trimmed(element);
}

std::string_view Unquoted(std::string_view value) {
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
    return value.substr(1, value.size() - 2);
  return value;
}

// A q-value: 0 to 1 with at most three decimals; nothing for any other text.
std::optional<double> QValue(std::string_view text) {
  double q = -1;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), q);
  if (error != std::errc{} || end != text.data() + text.size() || q < 0 || q > 1)
    return std::nullopt;
  return q;
}

// One element of an Accept or Accept-Encoding header: its first part, its
// version parameter and its q.
struct TElement {
  std::string_view Name;
  std::optional<std::string_view> Version;
  double Q = 1;
};

// Nothing for an element with an unusable q, which is then left out.
std::optional<TElement> ParseElement(std::string_view text) {
  TElement element;
  element.Name = NextElement(text, ';');
  while (!text.empty()) {
    const std::string_view parameter = NextElement(text, ';');
    const auto equals = parameter.find('=');
    if (equals == std::string_view::npos) continue;
    const std::string_view key = Trimmed(parameter.substr(0, equals));
    const std::string_view value = Unquoted(Trimmed(parameter.substr(equals + 1)));
    if (EqualsIgnoringAsciiCase(key, "q")) {
      const auto q = QValue(value);
      if (!q) return std::nullopt;
      element.Q = *q;
    } else if (EqualsIgnoringAsciiCase(key, "version")) {
      element.Version = value;
    }
  }
  return element;
}

template <typename TVisit>
void ForEachElement(std::string_view header, TVisit visit) {
  while (!header.empty()) {
    const std::string_view text = NextElement(header, ',');
    if (text.empty()) continue;
    if (const auto element = ParseElement(text)) visit(*element);
  }
}

struct TOffer {
  std::string_view Type;
  std::string_view Subtype;
  std::string_view Version;
};

constexpr TOffer TextOffer{"text", "plain", "0.0.4"};
constexpr TOffer OpenMetricsOffer{"application", "openmetrics-text", "1.0.0"};
constexpr TOffer HtmlOffer{"text", "html", ""};
constexpr TOffer PlainOffer{"text", "plain", ""};

// The q that `accept` gives `offer`: that of its most specific matching
// range, the highest among equally specific ones; 0 when none matches.
double OfferQ(std::string_view accept, const TOffer& offer) {
  int best = -1;
  double q = 0;
  ForEachElement(accept, [&](const TElement& range) {
    const auto slash = range.Name.find('/');
    if (slash == std::string_view::npos) return;
    const std::string_view type = range.Name.substr(0, slash);
    const std::string_view subtype = range.Name.substr(slash + 1);
    const bool anyType = type == "*";
    const bool anySubtype = subtype == "*";
    if ((!anyType && !EqualsIgnoringAsciiCase(type, offer.Type)) ||
        (!anySubtype && !EqualsIgnoringAsciiCase(subtype, offer.Subtype)))
      return;
    if (range.Version && *range.Version != offer.Version) return;
    const int specific = !anyType + !anySubtype + range.Version.has_value();
    if (specific > best || (specific == best && range.Q > q)) {
      best = specific;
      q = range.Q;
    }
  });
  return q;
}

}  // namespace

TMetricsFormat NegotiateFormat(std::string_view accept) {
  return OfferQ(accept, OpenMetricsOffer) > OfferQ(accept, TextOffer) ? TMetricsFormat::OpenMetrics
                                                                      : TMetricsFormat::Text;
}

bool PrefersHtml(std::string_view accept) {
  return OfferQ(accept, HtmlOffer) > OfferQ(accept, PlainOffer);
}

bool AcceptsGzip(std::string_view acceptEncoding) {
  std::optional<double> gzip;
  std::optional<double> any;
  std::optional<double> identity;
  ForEachElement(acceptEncoding, [&](const TElement& coding) {
    if (EqualsIgnoringAsciiCase(coding.Name, "gzip") ||
        EqualsIgnoringAsciiCase(coding.Name, "x-gzip")) {
      gzip = std::max(gzip.value_or(0), coding.Q);
    } else if (coding.Name == "*") {
      any = coding.Q;
    } else if (EqualsIgnoringAsciiCase(coding.Name, "identity")) {
      identity = coding.Q;
    }
  });
  const double q = gzip ? *gzip : any.value_or(0);
  return q > 0 && q >= identity.value_or(0);
}

}  // namespace tezora
