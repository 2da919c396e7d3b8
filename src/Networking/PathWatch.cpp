/*
 * Each event goes to a handler for its kind. The link, address and answer handlers update the
 * recorded state and end in settle, which turns the change into an Outcome. Whenever askRoute is
 * set, the caller sends the question numbered question_, and only the answer carrying that number
 * is taken.
 */
#include "Networking/PathWatch.hpp"

#include <type_traits>

namespace zelcora {

PathWatch::PathWatch(const boost::asio::ip::address& localAddress) : local_(withoutScope(localAddress)) {}

PathWatch::Outcome PathWatch::start() {
    return ask();
}

PathWatch::Outcome PathWatch::handle(const RouteEvent& event) {
    return std::visit(
        [this](const auto& e) -> Outcome {
            using E = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<E, LinkChange>) return onLink(e);
            else if constexpr (std::is_same_v<E, AddressChange>) return onAddress(e);
            else if constexpr (std::is_same_v<E, RouteChange>) return onRouteChange();
            else return onAnswer(e);
        },
        event);
}

PathWatch::Outcome PathWatch::onLink(const LinkChange& change) {
    // Interfaces matter once the route says which one the path uses.
    if (original_ && change.interfaceIndex == original_->interfaceIndex) {
        // A removed interface counts as unusable, whatever its last flags said.
        linkUsable_ = change.usable && !change.removed;
    }
    return settle({});
}

PathWatch::Outcome PathWatch::onAddress(const AddressChange& change) {
    if (withoutScope(change.address) == local_) addressPresent_ = !change.removed;
    return settle({});
}

PathWatch::Outcome PathWatch::onRouteChange() {
    if (awaitingAnswer_) {
        askAgain_ = true;
        return {};
    }
    return ask();
}

PathWatch::Outcome PathWatch::onAnswer(const RouteAnswer& answer) {
    // An answer for an older question, or one after questionLost, is ignored, so a late reply
    // cannot overwrite newer state.
    if (!awaitingAnswer_ || answer.sequence != question_) return {};
    awaitingAnswer_ = false;
    // Only the first answer fixes original_; later ones move current_, which rerouted compares
    // against it.
    if (!original_) original_ = answer.choice;
    current_ = answer.choice;
    Outcome outcome = settle({});
    if (askAgain_) {
        askAgain_ = false;
        // Only askRoute comes from this second ask; viability and reconnect come from this
        // answer's settle.
        outcome.askRoute = ask().askRoute;
    }
    return outcome;
}

PathWatch::Outcome PathWatch::ask() {
    // 0 would read as no question at all.
    if (++question_ == 0) ++question_;
    awaitingAnswer_ = true;
    Outcome outcome;
    outcome.askRoute = true;
    return outcome;
}

PathWatch::Outcome PathWatch::settle(Outcome outcome) {
    const bool usable = linkUsable_ && addressPresent_;
    if (usable != usable_) {
        usable_ = usable;
        outcome.viability = usable;
    }
    const bool rerouted = original_ && current_ && *current_ != *original_;
    const bool stale = !addressPresent_ || rerouted;
    // A reconnect is suggested only on the step from not stale to stale. If the address goes and
    // then the route also moves, that gives one suggestion, and the next comes only after stale
    // clears.
    if (stale && !stale_) outcome.suggestReconnect = true;
    stale_ = stale;
    return outcome;
}

}  // namespace zelcora
