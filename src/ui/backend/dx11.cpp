/*
 * Owns the Direct3D objects behind one window as raw COM pointers, released by hand. After create
 * succeeds, a frame goes through target, the clearing and drawing, then present. The view of the
 * back buffer is made on demand in target and dropped when the size changes.
 */
#include "ui/backend/dx11.h"

#include <dxgi.h>

namespace vq::ui::backend {

namespace {

// Nulling the pointer makes a second release harmless and lets target see that the view is gone.
template <typename T>
void release(T*& p) {
    if (p) p->Release();
    p = nullptr;
}

}  // namespace

dx11Target::~dx11Target() {
    releaseView();
    release(chain_);
    release(context_);
    release(device_);
}

Status dx11Target::create(HWND hwnd) {
    DXGI_SWAP_CHAIN_DESC sd{};
    sd.BufferCount = 2;
    sd.BufferDesc.Format = DXGI_FORMAT_R8G8B8A8_UNORM;
    sd.BufferDesc.RefreshRate.Numerator = 60;
    sd.BufferDesc.RefreshRate.Denominator = 1;
    sd.Flags = DXGI_SWAP_CHAIN_FLAG_ALLOW_MODE_SWITCH;
    sd.BufferUsage = DXGI_USAGE_RENDER_TARGET_OUTPUT;
    sd.OutputWindow = hwnd;
    sd.SampleDesc.Count = 1;
    sd.Windowed = TRUE;
    sd.SwapEffect = DXGI_SWAP_EFFECT_DISCARD;
    const D3D_FEATURE_LEVEL wanted[] = {D3D_FEATURE_LEVEL_11_0};
    HRESULT hr = E_FAIL;
    // WARP is tried only if the hardware driver fails, so the error below carries the HRESULT of
    // the last attempt.
    for (D3D_DRIVER_TYPE driver : {D3D_DRIVER_TYPE_HARDWARE, D3D_DRIVER_TYPE_WARP}) {
        D3D_FEATURE_LEVEL got;
        hr =
            D3D11CreateDeviceAndSwapChain(nullptr, driver, nullptr, 0, wanted, 1, D3D11_SDK_VERSION,
                                          &sd, &chain_, &device_, &got, &context_);
        if (SUCCEEDED(hr)) return ok();
    }
    return errorf("open the window: no Direct3D 11 device (HRESULT {:#x})",
                  static_cast<unsigned long>(hr));
}

void dx11Target::releaseView() {
    release(view_);
}

bool dx11Target::target(int width, int height) {
    if (width <= 0 || height <= 0 || !chain_) return false;
    if (width != width_ || height != height_) {
        // ResizeBuffers fails while the view still refers to the old back buffer.
        releaseView();
        if (FAILED(chain_->ResizeBuffers(0, static_cast<UINT>(width), static_cast<UINT>(height),
                                         DXGI_FORMAT_UNKNOWN, 0))) {
            return false;
        }
        // Stored only after success, so a failed resize is tried again on the next call.
        width_ = width;
        height_ = height;
    }
    if (!view_) {
        ID3D11Texture2D* back = nullptr;
        if (FAILED(
                chain_->GetBuffer(0, __uuidof(ID3D11Texture2D), reinterpret_cast<void**>(&back))))
            return false;
        const HRESULT hr = device_->CreateRenderTargetView(back, nullptr, &view_);
        // The view holds its own reference to the texture, so this one goes whether or not the
        // view was made.
        back->Release();
        if (FAILED(hr)) return false;
    }
    context_->OMSetRenderTargets(1, &view_, nullptr);
    return true;
}

// Needs the view, so call it only after target has returned true.
void dx11Target::clear(const float rgba[4]) {
    context_->ClearRenderTargetView(view_, rgba);
}

void dx11Target::present() {
    chain_->Present(1, 0);
}

}  // namespace vq::ui::backend
