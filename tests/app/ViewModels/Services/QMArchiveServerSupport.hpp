#pragma once
// The kit's test archive server (see its header).
#include "../../../kit/Services/Databases/Downloads/QMArchiveServerSupport.hpp"
