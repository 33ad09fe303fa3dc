#pragma once
// The --models-dir option of the commands: moves the models root of the image
// library and the text encoders' folder to one folder.
#include <optional>
#include <string>

namespace models_directory {

// Absent: both keep their default folders. Otherwise the path, made absolute
// against the working folder, becomes both custom folders and the text
// encoders' hub client is rebuilt for it. The folder is neither created nor
// checked.
void configureModelsDirectory(const std::optional<std::string>& path);

}  // namespace models_directory
