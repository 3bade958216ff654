// The code of the stb font rasteriser and rectangle packer that ImGui's font
// atlas uses: on Linux it comes from Debian's libstb, which has no Windows
// build, so the Windows build compiles it from the same headers here.
#define STB_RECT_PACK_IMPLEMENTATION
#define STB_TRUETYPE_IMPLEMENTATION
#include <stb/stb_rect_pack.h>
#include <stb/stb_truetype.h>
