#pragma once

#include <string>
#include <utility>
#include <vector>

// Keys and values of a settings file, in file order.
using SettingsValues = std::vector<std::pair<std::string, std::string>>;

// The values of the file at the path; empty when it is no properties file.
SettingsValues settingsFileValues(const std::string& path);
