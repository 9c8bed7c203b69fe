#include "catalog/atom.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace morvo {
namespace {

// Equal texts share one copy; different texts, the empty one included, stay apart.
TEST(Atom, EqualTextsShareOneCopy) {
    const std::string made = std::string("levels/") + "a.json";
    Atom a("levels/a.json"), b(made), c("levels/b.json"), empty(""), none;
    EXPECT_EQ(a, b);
    EXPECT_EQ(a.data(), b.data());
    EXPECT_NE(a, c);
    EXPECT_EQ(empty, none);
    EXPECT_TRUE(empty.empty());
    EXPECT_EQ(none.str(), "");
    EXPECT_EQ(a, "levels/a.json");
    EXPECT_EQ(a.str(), made);
    EXPECT_LT(a, c);
    EXPECT_EQ(std::hash<Atom>{}(a), std::hash<Atom>{}(b));
    EXPECT_EQ(a + "!", "levels/a.json!");
}

// A text lives while some Atom holds it, through copies, moves and assignments.
TEST(Atom, TextGoesWithItsLastHolder) {
    const size_t before = Atom::held();
    {
        Atom a("only here");
        Atom copy = a;
        Atom moved = std::move(copy);
        EXPECT_EQ(Atom::held(), before + 1);
        a = Atom("another");
        EXPECT_EQ(Atom::held(), before + 2);
        EXPECT_EQ(moved, "only here");
        moved = a;
        EXPECT_EQ(Atom::held(), before + 1);
    }
    EXPECT_EQ(Atom::held(), before);
}

// Threads making and dropping the same texts at once neither lose nor keep any.
TEST(Atom, ThreadsShareAndDropTexts) {
    const size_t before = Atom::held();
    Atom kept("kept by the test");
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([t] {
            std::vector<Atom> mine;
            for (int i = 0; i < 20000; ++i) {
                mine.emplace_back("text " + std::to_string((i * 7 + t) % 50));
                if (i % 3 == 0)
                    mine.emplace_back(Atom("kept by the test"));
                if (mine.size() > 40)
                    mine.erase(mine.begin(), mine.begin() + 20);
            }
        });
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(Atom::held(), before + 1);
    EXPECT_EQ(kept, "kept by the test");
}

// A text held by many at once stays when they go, and is shared by later ones without its count.
TEST(Atom, CommonTextStaysForGood) {
    const size_t before = Atom::held();
    {
        std::vector<Atom> many(Atom::lasting, Atom("a role of every reference"));
        Atom("rare");
        EXPECT_EQ(Atom::held(), before + 1);
    }
    EXPECT_EQ(Atom::held(), before + 1);
    Atom again("a role of every reference"), copy = again;
    EXPECT_EQ(again, copy);
    EXPECT_EQ(again.str(), "a role of every reference");
    std::thread([] {
        EXPECT_EQ(Atom("a role of every reference").str(), "a role of every reference");
    }).join();
    EXPECT_EQ(Atom::held(), before + 1);
}

} // namespace
} // namespace morvo
