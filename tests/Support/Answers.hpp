#pragma once

// Every answer a completion handler received, in order. Shared with the
// handler, so an answer that comes after the test's own scope is harmless.

#include <zelcora/Result.hpp>

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace zelcora::testsupport {

template <class R>
struct Answers {
    std::shared_ptr<std::vector<R>> results = std::make_shared<std::vector<R>>();

    // With `notes`, each answer also writes "handler" there, so a test can
    // see it on one timeline with what else happened.
    std::function<void(R)> handler(std::shared_ptr<std::vector<std::string>> notes = nullptr) const {
        return [results = results, notes = std::move(notes)](R result) {
            if (notes) notes->push_back("handler");
            results->push_back(std::move(result));
        };
    }
    std::size_t count() const { return results->size(); }
    bool answered() const { return !results->empty(); }
    const R& first() const { return results->at(0); }
    // The first failure's text: the error's description.
    std::string failure() const { return first().error().description(); }
};

}  // namespace zelcora::testsupport
