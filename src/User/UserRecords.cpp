/*
 * Hashes a UserTerminal from all six of its fields, so terminals with equal fields hash alike.
 */
#include <zelcora/UserRecords.hpp>

#include <functional>

namespace {

// Mixes one value into the seed; the shifts make the result depend on the order in which values
// are combined.
void combine(std::size_t& seed, std::size_t value) {
    seed ^= value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
}

// Presence goes into the hash too, so an absent flag and false differ.
void combine(std::size_t& seed, const std::optional<bool>& flag) {
    combine(seed, flag ? (*flag ? 2u : 1u) : 0u);
}

}  // namespace

std::size_t std::hash<zelcora::UserTerminal>::operator()(const zelcora::UserTerminal& terminal) const noexcept {
    const std::hash<std::string> text;
    std::size_t seed = 0;
    // An absent name counts as 0, and a present one as its text hash plus one.
    combine(seed, terminal.name() ? text(*terminal.name()) + 1 : 0);
    combine(seed, text(terminal.tid()));
    combine(seed, text(terminal.uuid()));
    combine(seed, terminal.busy());
    combine(seed, terminal.is_locked());
    combine(seed, terminal.has_profile());
    return seed;
}
