#include "WindowsShell.h"

#include <QDir>

#include <iterator>
#include <objbase.h>
#include <shellapi.h>
#include <shlobj.h>
#include <windows.h>

namespace px_process
{
namespace
{

// COM on the calling thread for the length of one call (the component is called on the window host's
// thread, which may already have it, in either model).
class ComScope
{
public:
    ComScope() : result(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE)) {}
    ~ComScope()
    {
        if (SUCCEEDED(result))
            CoUninitialize();
    }
    ComScope(const ComScope&) = delete;
    ComScope& operator=(const ComScope&) = delete;

private:
    HRESULT result;
};

template <class T> class ComPointer
{
public:
    ComPointer() = default;
    ~ComPointer()
    {
        if (pointer)
            pointer->Release();
    }
    ComPointer(const ComPointer&) = delete;
    ComPointer& operator=(const ComPointer&) = delete;
    T* operator->() const { return pointer; }
    T** out() { return &pointer; }
    explicit operator bool() const { return pointer != nullptr; }

private:
    T* pointer = nullptr;
};

} // namespace

QString shellLinkTarget(const QString& linkFilePath)
{
    ComScope com;
    ComPointer<IShellLinkW> link;
    if (FAILED(CoCreateInstance(
            CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW, reinterpret_cast<void**>(link.out()))))
        return {};
    ComPointer<IPersistFile> file;
    if (FAILED(link->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(file.out()))))
        return {};
    const std::wstring path = QDir::toNativeSeparators(linkFilePath).toStdWString();
    if (FAILED(file->Load(path.c_str(), STGM_READ)))
        return {};
    wchar_t target[MAX_PATH * 4] = {};
    // The raw path: the link's own, without resolving a moved target (that may search the disks).
    if (FAILED(link->GetPath(target, static_cast<int>(std::size(target)), nullptr, SLGP_RAWPATH)) || !target[0])
        return {};
    wchar_t expanded[MAX_PATH * 4] = {};
    const DWORD length = ExpandEnvironmentStringsW(target, expanded, static_cast<DWORD>(std::size(expanded)));
    return QString::fromWCharArray(length > 0 && length <= std::size(expanded) ? expanded : target);
}

QImage shellIcon(const QString& path)
{
    const std::wstring native = QDir::toNativeSeparators(path).toStdWString();
    // The file's own first icon, large.
    HICON own = nullptr;
    if (ExtractIconExW(native.c_str(), 0, &own, nullptr, 1) == 1 && own) {
        QImage icon = QImage::fromHICON(own);
        DestroyIcon(own);
        if (!icon.isNull())
            return icon;
    }
    // Otherwise the one the shell shows for its type.
    ComScope com;
    SHFILEINFOW info{};
    if (!SHGetFileInfoW(native.c_str(), 0, &info, sizeof info, SHGFI_ICON | SHGFI_LARGEICON) || !info.hIcon)
        return {};
    QImage icon = QImage::fromHICON(info.hIcon);
    DestroyIcon(info.hIcon);
    return icon;
}

} // namespace px_process
