// dx11: the Direct3D 11 device and swap chain that a window's frames are
// drawn into (Windows only).
#pragma once

#include <windows.h>
// After windows.h, which it needs.
#include <d3d11.h>

#include "util/result.h"

namespace vq::ui::backend {

class dx11Target {
public:
    dx11Target() = default;
    dx11Target(const dx11Target&) = delete;
    dx11Target& operator=(const dx11Target&) = delete;
    ~dx11Target();

    // A device of feature level 11.0 (the hardware's, else the software
    // rasteriser's) and a swap chain for the window.
    Status create(HWND hwnd);
    ID3D11Device* device() const { return device_; }
    ID3D11DeviceContext* context() const { return context_; }

    // Makes the back buffer the client area's size and the render target;
    // false when there is nothing to draw into (a minimised window).
    bool target(int width, int height);
    void clear(const float rgba[4]);
    // Shows the frame, at the display's refresh.
    void present();

private:
    void releaseView();

    ID3D11Device* device_ = nullptr;
    ID3D11DeviceContext* context_ = nullptr;
    IDXGISwapChain* chain_ = nullptr;
    ID3D11RenderTargetView* view_ = nullptr;
    int width_ = 0, height_ = 0;  // of the back buffer
};

}  // namespace vq::ui::backend
