#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace kestrune::logging {

// Severity of a line, least severe first. `Off` is only a threshold: no line
// carries it, and a target whose threshold is `Off` writes nothing.
enum class Level { Trace, Debug, Info, Warn, Error, Off };

// "TRACE", "DEBUG", "INFO", "WARN", "ERROR" ("OFF" for the threshold).
std::string_view level_name(Level level);

// Which lines pass, by target and level, in the directive syntax of the
// command line: comma-separated directives, each one of
//   LEVEL          the threshold for every target no directive names;
//   TARGET=LEVEL   the threshold for TARGET and every target below it;
//   TARGET         TARGET and the targets below it at every level (also TARGET=).
// LEVEL is trace, debug, info, warn, error or off in any letter case, or a digit
// 0 (off) to 5 (trace). A target is below another when its name continues it
// after a "::" ("kestrune::server" is below "kestrune"). For a line the
// directive with the longest matching target decides; without any matching
// directive the line is dropped. A later directive for the same target
// replaces an earlier one. A directive with a span part ("[name]") is
// accepted but matches nothing, as no line is ever inside a span.
class Filter {
  public:
    // nullopt when any directive cannot be read (for example "kestrune=loud"
    // or "a b"); the caller then falls back to `parse("info")`. An empty text
    // is a valid filter that lets nothing through.
    static std::optional<Filter> parse(std::string_view text);

    bool enabled(std::string_view target, Level level) const;
    // The least severe level that passes for `target`, `Off` when none does.
    Level threshold(std::string_view target) const;

  private:
    std::optional<Level> global_;
    // Target -> threshold; kept sorted only for determinism, lookup walks the
    // target's own prefixes.
    std::map<std::string, Level, std::less<>> targets_;
};

}  // namespace kestrune::logging
