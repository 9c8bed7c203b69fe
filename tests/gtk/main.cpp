#include "platform/gtk/toolkit_language.h"

#include <gtest/gtest.h>

int main(int argc, char** argv) {
    // GTK starts as the program starts it, with the program's locale.
    morvo::ToolkitLanguage::prepare();
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
