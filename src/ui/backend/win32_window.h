// win32_window: a window of the Windows toolkit (win32_dx11.cpp): a Win32
// window with a Direct3D 11 swap chain and an ImGui context of its own.
#pragma once

#include <windows.h>

#include <memory>

#include "ui/backend/toolkit.h"

namespace vq::ui::backend {

// The window class that win32Proc serves; registered by Toolkit::init.
constexpr wchar_t win32WindowClass[] = L"VelloquinWindow";
LRESULT CALLBACK win32Proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);

// The outer size of a window whose client area has the given size.
SIZE win32OuterSize(int width, int height);

// Opens a window at the theme's scale; minimum is its smallest outer size.
Result<std::unique_ptr<Window>> openWin32Window(const windowOptions& o, Theme& th, SIZE minimum);

}  // namespace vq::ui::backend
