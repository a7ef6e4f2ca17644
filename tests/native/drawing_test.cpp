// When the program paints its pages without the engine's GL compositing.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <vector>

#include "desktop/desktop.h"
#include "support/temp_folder.h"

namespace fs = std::filesystem;
using kavri::paint_without_gpu;

TEST(Drawing, SoftwareWhenNoRenderNodeOrMesaIsToldSo) {
    struct Case {
        std::vector<const char*> nodes;  // files in the dri folder; none: no folder at all
        const char* always_software;
        bool software;
    };
    const Case cases[] = {
        {{}, nullptr, true},                        // no /dev/dri: a machine without a GPU
        {{"card0"}, nullptr, true},                 // a display device only (simpledrm)
        {{"card0", "renderD128"}, nullptr, false},  // a GPU
        {{"card0", "renderD128"}, "1", true},       // Mesa told to draw in software
        {{"card0", "renderD128"}, "true", true},
        {{"card0", "renderD128"}, "0", false},  // told not to
        {{"card0", "renderD128"}, "", false},
    };
    for (const Case& c : cases) {
        kavri::testing::TempFolder top;
        const fs::path dri = top.path / "dri";
        if (!c.nodes.empty()) fs::create_directory(dri);
        for (const char* node : c.nodes) std::ofstream(dri / node).put('\0');
        const std::string label =
            std::to_string(c.nodes.size()) + " nodes, " + (c.always_software ? c.always_software : "unset");
        EXPECT_EQ(paint_without_gpu(dri, c.always_software), c.software) << label;
    }
}
