// The kit's test archive server, built into this folder's test programs too.
#include "../../../kit/Services/Databases/Downloads/QMArchiveServerSupport.cpp"
