#pragma once

#include <string>

// A fresh folder under /tmp, removed with everything in it when the object goes.
class TempFolder
{
public:
    explicit TempFolder(const std::string& prefix = "zorv-test");
    ~TempFolder();

    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    const std::string& path() const { return folder; }
    std::string child(const std::string& name) const { return folder + "/" + name; }

    static std::string readFile(const std::string& path);
    static void writeFile(const std::string& path, const std::string& contents);
    static bool exists(const std::string& path);

private:
    std::string folder;
};
