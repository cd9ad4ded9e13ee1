// A process that does nothing: the floor under every whole-process time. Linked statically, as
// charweld is, so that the difference between the two is what charweld does once it has started.
int main()
{
    return 0;
}
