// Prints the ABI table of the OpenVR declarations this program was compiled against (abi_rows.h).
void PrintDriverRows();
void PrintClientRows();

int main() {
    PrintDriverRows();
    PrintClientRows();
    return 0;
}
