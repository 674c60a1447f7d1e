// Carries the test programs' shared precompiled headers; never run.
int main()
{
    return 0;
}
